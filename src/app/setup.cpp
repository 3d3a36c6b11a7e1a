/*
 * Builds the running program from the data folder up: clears leftovers, starts the "stt" and
 * "translate" workers, hands their queues to a shared AppState, then loads the settings, creates
 * the window and registers the shortcuts. Both states are managed by the App before the window and
 * the shortcuts exist. A failure at the data folder, the window or the monitor query returns at
 * once, without undoing the steps before it.
 */
#include "app/setup.hpp"

#include "app/end_notes.hpp"
#include "app/status.hpp"
#include "dictation/dictation_settings.hpp"
#include "models/leftovers.hpp"
#include "models/manifest.hpp"
#include "models/model_loading.hpp"
#include "speech/speech_engine.hpp"
#include "translate/pack_cache.hpp"

namespace quorvel {

WindowProperties dictation_window() {
    WindowProperties window;
    window.label = "widget";
    window.page = "widget.html";
    window.title = "Dictation";
    window.width = 440;
    window.height = 84;
    window.visible = false;
    window.resizable = false;
    window.decorations = false;
    window.transparent = true;
    window.always_on_top = true;
    window.focused = false;
    window.focusable = false;
    window.visible_on_all_workspaces = true;
    window.skip_taskbar = true;
    window.shadow = false;
    window.accept_first_mouse = true;
    return window;
}

LogicalPosition dictation_window_position(const Monitor& monitor) {
    const double s = monitor.scale_factor;
    const double width = monitor.width / s, height = monitor.height / s;
    // A 3840 by 2160 monitor at scale 2 and origin 0 is 1920 by 1080 logical pixels: x = (1920 -
    // 440) / 2 = 740 and y = 1080 - 84 - 110 = 886. The 440 and 84 repeat the size in
    // dictation_window() and must change with it.
    return {monitor.x / s + (width - 440.0) / 2.0, monitor.y / s + height - 84.0 - 110.0};
}

Status setup_app(App& app) {
    auto data_dir = app.folders().app_data_dir();
    if (!data_dir) return data_dir.error();
    auto models_dir = std::make_shared<const std::filesystem::path>(*data_dir / "models");
    const std::filesystem::path settings_path = *data_dir / "settings.json";
    // No other process uses this data folder by now: what a download, an
    // unpacking or a settings write left in it is from a process that has ended.
    remove_download_leftovers(*models_dir);
    remove_settings_leftovers(settings_path);

    auto speech_model = std::make_shared<SpeechModelState>();
    // The pointer is captured by value, so the engine and the AppState share one SpeechModelState.
    auto stt_jobs = start_worker<SpeechEngine>("stt", [speech_model] {
        SpeechEngine engine;
        engine.model = speech_model;
        return engine;
    });
    // Must come before the moves below, which give `stt_jobs` and `speech_model` away.
    if (model_file_present(*models_dir))
        request_model_load(app, stt_jobs, speech_model, model_file_path(*models_dir));

    auto translate_jobs =
        start_worker<PackCache>("translate", [dir = packs_dir(*models_dir)] { return PackCache(dir); });

    auto state = std::make_shared<AppState>();
    state->stt_jobs = std::move(stt_jobs);
    state->speech_model = std::move(speech_model);
    state->translate_jobs = std::move(translate_jobs);
    state->models_dir = std::move(models_dir);
    // Reading removes the file, so this state then holds the notes for get_status.
    state->last_end_notes = take_end_notes(*data_dir);
    app.manage(std::move(state));

    auto dictation = std::make_shared<Dictation>();
    dictation->settings_path = settings_path;
    dictation->settings.set(read_settings(dictation->settings_path));
    app.manage(std::move(dictation));

    Shell& shell = app.shell();
    if (auto created = shell.create_window(dictation_window()); !created) return created;
    auto monitor = shell.primary_monitor("widget");
    if (!monitor) return monitor.error();
    // Having no primary monitor is not an error: the window just stays where it was created.
    if (*monitor) {
        if (auto moved = shell.set_window_position("widget", dictation_window_position(**monitor)); !moved)
            return moved;
    }

    register_dictation_shortcuts(app);
    return {};
}

}  // namespace quorvel
