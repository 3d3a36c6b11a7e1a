#include "dictation/dictation_settings.hpp"

#include <cstdio>

#include "audio/capture.hpp"
#include "common/thread.hpp"
#include "dictation/key_handler.hpp"

namespace quorvel {

void register_dictation_shortcuts(App& app) {
    Dictation& dictation = *app.dictation_state();
    const bool enabled = dictation.settings.get().enabled;
    HotKeys& hotkeys = app.hotkeys();
    (void)hotkeys.unregister_all();
    // A dictation being recorded (or started) would never hear its release: it
    // ends now. Its recorder stops on a thread of its own: this runs on the
    // main thread, which does not wait for the audio server.
    if (std::shared_ptr<RecorderHandle> recorder = release_dictation_keys(dictation)) {
        spawn_detached_or_say("dictation: the recorder of a withdrawn shortcut stops on the main thread",
                              [recorder] { recorder->stop(); });
    }

    std::optional<std::string> outcome;
    if (enabled) {
        Status status = hotkeys.register_shortcut(kDictationShortcut);
        if (status) status = hotkeys.register_shortcut(kTranslatedShortcut);
        if (status) {
            std::fprintf(stderr, "dictation: shortcuts %s and %s registered\n", kDictationShortcutText,
                         kTranslatedShortcutText);
        } else {
            // Both or neither: the dialog shows the shortcuts off, and so they are.
            (void)hotkeys.unregister_all();
            outcome = std::string("Couldn't register the dictation shortcuts; another app may be using ") +
                      kDictationShortcutText + ". (" + status.error().text() + ")";
            std::fprintf(stderr, "dictation: %s\n", outcome->c_str());
        }
    }
    dictation.shortcut_error.set(std::move(outcome));
}

Status set_dictation(App& app, bool enabled, DictationMode default_mode) {
    Dictation& dictation = *app.dictation_state();
    const Settings settings{enabled, default_mode};
    if (auto written = write_settings(dictation.settings_path, settings); !written) return written;
    dictation.settings.set(settings);
    register_dictation_shortcuts(app);
    return {};
}

Json get_dictation(const Dictation& dictation) {
    const Settings settings = dictation.settings.get();
    const auto error = dictation.shortcut_error.get();
    Json reply = Json::object();
    reply["enabled"] = settings.enabled;
    reply["default_mode"] = mode_text(settings.default_mode);
    reply["accessibility"] = true;
    reply["shortcut_error"] = error ? Json(*error) : Json(nullptr);
    reply["shortcuts"] = Json::array({kDictationShortcutText, kTranslatedShortcutText});
    return reply;
}

bool is_dictating(const Dictation& dictation) {
    return dictation.active_recorder.with([](const DictationRecorder& recorder) { return recorder.handle != nullptr; });
}

}  // namespace quorvel
