/*
 * Maps a command name from a page to the function that runs it and sees that the call is answered.
 * handle_invoke finds the name in kCommands and runs the entry on the calling thread or on a new
 * one. The run_ functions check that the state they need exists, decode the arguments, call the
 * code that does the work and turn its result into a resolve or reject. The bodies of download,
 * cancel_download, reveal_file and set_target_language stand at the end; the first two work
 * together through the downloads map in the app state.
 */
#include "app/commands.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "context/languages.hpp"
#include "app/status.hpp"
#include "session/file_transcription.hpp"
#include "common/thread.hpp"
#include "dictation/dictation_settings.hpp"
#include "models/delete_language.hpp"
#include "models/install.hpp"
#include "platform/file_names.hpp"
#include "session/recording.hpp"
#include "translate/translate_text.hpp"
#include "tts/speech_output.hpp"

namespace quorvel {
namespace {

constexpr std::array<std::string_view, 8> kDownloadIds{"quorvel", "de", "fr", "es", "it", "nl", "pl", "ar"};

// Unwraps a decoded argument or rejects the call with its message.
#define ARG(var, expr)                                  \
    auto var = (expr);                                  \
    if (!var) {                                         \
        call.responder.reject(var.error().text());      \
        return;                                         \
    }

// Returns null after rejecting the call, so the caller only has to stop. A caller that keeps the
// returned pointer also keeps the state alive while it works.
template <class State>
std::shared_ptr<State> require(const std::shared_ptr<State>& state, const CommandCall& call) {
    if (!state) call.responder.reject("state not managed for command `" + call.args.command() + "`");
    return state;
}

// Success carries no value, so the page receives null.
void answer(const CommandCall& call, const Status& status) {
    if (status) call.responder.resolve(nullptr);
    else call.responder.reject(status.error().text());
}

// ---- async commands: run on a thread of their own ----

void run_get_status(App& app, const CommandCall& call) {
    auto state = require(app.app_state(), call);
    if (state) call.responder.answer(get_status(*state));
}

void run_start_recording(App& app, const CommandCall& call) {
    auto state = require(app.app_state(), call);
    if (!state) return;
    // ARG leaves the function at the first bad argument, so it fits only void functions with a
    // parameter named call. All four values are decoded before start_recording runs, and a bad one
    // starts nothing.
    ARG(live, call.args.boolean("live"));
    ARG(meeting, call.args.boolean("meeting"));
    ARG(from, call.args.optional_text("from"));
    ARG(to, call.args.text("to"));
    answer(call, start_recording(app, *live, *meeting, *from, *to));
}

void run_stop_recording(App& app, const CommandCall& call) {
    if (!require(app.app_state(), call)) return;
    stop_recording(app);
    call.responder.resolve(nullptr);
}

void run_translate_text(App& app, const CommandCall& call) {
    if (!require(app.app_state(), call)) return;
    ARG(text, call.args.text("text"));
    ARG(from, call.args.text("from"));
    ARG(to, call.args.text("to"));
    auto translated = translate_text(app, *text, *from, *to);
    if (translated) call.responder.resolve(*translated);
    else call.responder.reject(translated.error().text());
}

void run_speak(App& app, const CommandCall& call) {
    if (!require(app.app_state(), call)) return;
    ARG(text, call.args.text("text"));
    ARG(language, call.args.text("language"));
    call.responder.answer(speak(app, *text, *language));
}

void run_stop_speaking(App& app, const CommandCall& call) {
    auto state = require(app.app_state(), call);
    if (!state) return;
    stop_speaking(*state);
    call.responder.resolve(nullptr);
}

void run_delete_language(App& app, const CommandCall& call) {
    if (!require(app.app_state(), call)) return;
    ARG(code, call.args.text("code"));
    answer(call, delete_language(app, *code));
}

// Asks the file manager, which may first have to start, or waits for xdg-open's verdict.
void run_reveal_file(App& app, const CommandCall& call) {
    // Needs no managed state: reveal_file uses only the file manager and the process launcher of
    // the app.
    ARG(path, call.args.path("path"));
    answer(call, reveal_file(app, *path));
}

// ---- inline commands: answer before returning ----

void run_download(App& app, const CommandCall& call) {
    if (!require(app.app_state(), call)) return;
    ARG(id, call.args.text("id"));
    // Resolves once the installation thread has started, not when the installation is done.
    answer(call, download(app, *id));
}

void run_cancel_download(App& app, const CommandCall& call) {
    auto state = require(app.app_state(), call);
    if (!state) return;
    ARG(id, call.args.text("id"));
    // The call resolves whether or not such a download is running, and without waiting for it to
    // stop.
    cancel_download(*state, *id);
    call.responder.resolve(nullptr);
}

void run_transcribe_file(App& app, const CommandCall& call) {
    if (!require(app.app_state(), call)) return;
    ARG(path, call.args.path("path"));
    ARG(from, call.args.optional_text("from"));
    ARG(to, call.args.text("to"));
    answer(call, transcribe_file(app, *path, *from, *to));
}

void run_get_dictation(App& app, const CommandCall& call) {
    if (auto dictation = require(app.dictation_state(), call)) call.responder.resolve(get_dictation(*dictation));
}

void run_set_dictation(App& app, const CommandCall& call) {
    if (!require(app.dictation_state(), call)) return;
    // Both arguments are decoded first, so an unknown mode leaves the enabled setting untouched as
    // well.
    ARG(enabled, call.args.boolean("enabled"));
    ARG(mode, call.args.dictation_mode("defaultMode"));
    answer(call, set_dictation(app, *enabled, *mode));
}

void run_set_dictation_mode(App& app, const CommandCall& call) {
    auto dictation = require(app.dictation_state(), call);
    if (!dictation) return;
    ARG(mode, call.args.dictation_mode("mode"));
    dictation->current_mode->set(*mode);
    call.responder.resolve(nullptr);
}

void run_set_target_language(App& app, const CommandCall& call) {
    auto dictation = require(app.dictation_state(), call);
    if (!dictation) return;
    ARG(code, call.args.text("code"));
    answer(call, set_target_language(*dictation, *code));
}

void run_open_accessibility_settings(App&, const CommandCall& call) { call.responder.resolve(nullptr); }

#undef ARG

// async decides which thread run is called on. Either way run has to answer the call itself, since
// handle_invoke answers only when a thread cannot be started.
struct Command {
    std::string_view name;
    bool async;
    void (*run)(App&, const CommandCall&);
};

constexpr std::array<Command, 16> kCommands{{
    {"get_status", true, run_get_status},
    {"start_recording", true, run_start_recording},
    {"stop_recording", true, run_stop_recording},
    {"translate_text", true, run_translate_text},
    {"speak", true, run_speak},
    {"stop_speaking", true, run_stop_speaking},
    {"download", false, run_download},
    {"cancel_download", false, run_cancel_download},
    {"delete_language", true, run_delete_language},
    {"transcribe_file", false, run_transcribe_file},
    {"reveal_file", true, run_reveal_file},
    {"get_dictation", false, run_get_dictation},
    {"set_dictation", false, run_set_dictation},
    {"set_dictation_mode", false, run_set_dictation_mode},
    {"set_target_language", false, run_set_target_language},
    {"open_accessibility_settings", false, run_open_accessibility_settings},
}};

}  // namespace

bool handle_invoke(App& app, CommandCall call) {
    const Command* command = nullptr;
    // The names in the table are distinct, so going on after a match cannot change the result.
    for (const Command& c : kCommands)
        if (c.name == call.args.command()) command = &c;
    if (!command) return false;

    if (!command->async) {
        command->run(app, call);
        return true;
    }
    auto run = command->run;
    // The thread takes its own copy of the call, because this one ends with the function; app is
    // held by reference and must outlive the thread. If no thread starts, run never happens, so
    // the rejection has to come from here. The result is still true, as the name was known.
    if (Status started = spawn_detached([&app, run, call] { run(app, call); }); !started)
        call.responder.reject(started.error().text());
    return true;
}

Status download(App& app, const std::string& id) {
    bool known = false;
    // Only an exact match with the fixed list gets through to install_asset; "en", for instance,
    // is refused as unknown.
    for (auto known_id : kDownloadIds) known = known || known_id == id;
    if (!known) return Error("unknown download '" + id + "'");

    RunningDownload running;
    // The entry goes in before the thread starts, so a cancellation finds it from the beginning.
    // The map and the thread hold separate copies of running, which must share what cancel and
    // ended point to. emplace leaves an existing entry alone and reports false.
    const bool inserted = app.app_state()->downloads.with([&](auto& downloads) {
        return downloads.emplace(id, running).second;
    });
    // A download already under way counts as success, and no second thread is started for it.
    if (!inserted) return {};
    // Held until the thread ends: the end of the program waits for a cancelled installation to clean up.
    Status started = spawn_detached([&app, id, running, unfinished = app.app_state()->work_to_finish->begin()] {
        install_asset(app, id, running);
    });
    if (!started) {
        // Without a thread nothing else would undo the insertion, and the leftover entry would
        // make later requests for this id look as if they were running. It is erased before the
        // count down, so a waiter that wakes finds it gone.
        app.app_state()->downloads.with([&](auto& downloads) { downloads.erase(id); });
        running.ended->count_down();  // a deletion may already wait for it
    }
    return started;
}

void cancel_download(AppState& state, const std::string& id) {
    // Only raises the flag and leaves the entry in place; an id without an entry is ignored.
    // Relaxed order is enough for a flag that publishes no other data.
    state.downloads.with([&](auto& downloads) {
        if (auto it = downloads.find(id); it != downloads.end())
            it->second.cancel->store(true, std::memory_order_relaxed);
    });
}

Status reveal_file(App& app, const std::string& path) {
    std::error_code ec;
    // With ec, a check that fails gives false instead of throwing, and ends here too.
    if (!std::filesystem::is_regular_file(path, ec)) return Error(display_name(path) + " no longer exists");
    // A bare "notes.txt" has an empty parent path; made absolute first, it yields the folder that
    // xdg-open needs.
    const std::filesystem::path file = std::filesystem::absolute(path, ec);
    // The file manager shows the file selected in its folder; without one, the folder is opened.
    if (FileManager* manager = app.file_manager(); manager && manager->show_file(file)) return {};
    const Error nothing_shows("No file manager could show " + display_name(path));
    ProcessLauncher& processes = app.processes();
    if (!processes.find_program("xdg-open")) return nothing_shows;
    SpawnRequest request;
    request.argv = {"xdg-open", file.parent_path().string()};
    auto process = processes.spawn(request);
    if (!process) return process.error();
    // xdg-open ends at once with a failure status when it finds nothing to
    // open folders with (3) or what it found fails (4). Where it runs that
    // program in the foreground, it lasts as long as the program: once it has
    // run 10 seconds, the folder counts as shown and nobody waits any more.
    const std::optional<int> ended = (*process)->wait_for(std::chrono::seconds(10));
    if (!ended) {
        // Reaped when it ends, so it leaves no zombie.
        (*process)->reap_when_ended();
        return {};
    }
    // Reached only when xdg-open ended within the 10 seconds; any nonzero status counts as
    // failure, not just 3 and 4.
    if (*ended != 0) return nothing_shows;
    return {};
}

Status set_target_language(Dictation& dictation, const std::string& code) {
    // Checked before it is stored, so a refused code leaves the previous target language in force.
    if (auto checked = check_language(code); !checked) return checked;
    dictation.target_language.set(code);
    return {};
}

}  // namespace quorvel
