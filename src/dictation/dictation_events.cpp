#include "dictation/dictation_events.hpp"

#include <thread>

#include "common/thread.hpp"
#include "dictation/dictation_settings.hpp"

namespace quorvel {

std::string_view phase_text(DictationPhase phase) {
    switch (phase) {
        case DictationPhase::listening: return "listening";
        case DictationPhase::working: return "working";
        case DictationPhase::typed: return "typed";
        case DictationPhase::error: return "error";
    }
    return "error";
}

void write_dictation_mode(Json& object, const char* key, DictationMode mode) { object[key] = mode_text(mode); }

Json DictationEvent::to_json() const {
    Json payload = Json::object();
    payload["phase"] = phase_text(phase);
    payload["text"] = text;
    payload["pending"] = pending;
    write_dictation_mode(payload, "mode", mode);
    payload["target"] = target;
    payload["message"] = message;
    return payload;
}

void emit_dictation(App& app, const DictationEvent& event) {
    app.shell().emit_to(kWidgetWindow, "dictation", event.to_json());
}

void show_widget(App& app) {
    try {
        (void)app.shell().show_window(kWidgetWindow);
    } catch (...) {
    }
}

void hide_widget_later(App& app, std::uint64_t generation, std::chrono::milliseconds delay) {
    App* handle = &app;
    const auto deadline = app.clock().now() + delay;
    spawn_detached_or_say("dictation: the window's delayed hide", [handle, generation, deadline] {
        handle->clock().sleep_until(deadline);
        handle->shell().run_on_main([handle, generation] {
            auto dictation = handle->dictation_state();
            if (!dictation) return;
            if (dictation->generation->load() != generation) return;  // a newer press was accepted
            if (is_dictating(*dictation)) return;                        // a dictation is recording
            (void)handle->shell().hide_window(kWidgetWindow);
        });
    });
}

}  // namespace quorvel
