#pragma once
// A line protocol on standard input/output through which the GUI tests
// drive the running program. Linked only into the test build of the program
// (quorvel-translator-testable), and enabled there only when
// QUORVEL_TEST_CONTROL=stdio.
//
// In (one JSON object a line):  {"id": n, "op": "eval", "window": w, "js": body}
//   {"id": n, "op": "emit", "event": e, "payload": p[, "window": w][, "repeat": k][, "lasting": s]}
//       (sent from a new thread; with "repeat", the payloads 0 .. k-1 in order;
//       with "lasting", to every window as a message kept until dismissed, about s)
//   {"id": n, "op": "show"|"hide"|"state"|"close", "window": w}
//   {"id": n, "op": "move", "window": w, "x": x, "y": y} (logical pixels)
//   {"id": n, "op": "file_dialog"}: the open file dialog, null when none shows:
//       {"title", "mapped", "xid", "active", "folder",
//        "location": null | {"realized", "mapped", "focused", "text"},
//        "list": null | {"focused", "files": [name...], "cursor": null | name},
//        "can_accept"}
//       (file names as their bytes, in byte escapes where they are not UTF-8)
//   {"id": n, "op": "hold_stt"}: a job on the "stt" worker that runs until
//       {"id": n, "op": "release_stt"} (answered once it runs), as a long
//       transcription keeps the worker busy
//   {"id": n, "op": "hang_main"}: answered, then the main loop stops for good,
//       as one that hangs would
// Out: {"id": n, "ok": bool, "value"|"error": ...} and notices
//   {"event": "ready"|"loaded"|"shortcut", ...} and {"event": "listening",
//   "window": w, "name": event} once a page has registered a listener.

#include <future>
#include <memory>
#include <optional>

#include "common/json.hpp"
#include "shell/application.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/main_thread.hpp"

namespace quorvel::shell {

class TestControl final : public ControlChannel {
public:
    // Null unless the environment asks for it.
    static std::unique_ptr<TestControl> from_environment(GtkShell& shell, MainThread& main);

    void notify(const Json& notice) override;
    // Starts reading commands from standard input.
    void start() override;

    // The program's core, for the commands that reach into it; set by the
    // test build's setup before the windows take commands.
    static void attach_core(App& app);

private:
    TestControl(GtkShell& shell, MainThread& main) : shell_(shell), main_(main) {}
    void handle(const Json& command);
    void answer(const Json& id, const Result<Json>& result);

    void hold_stt(const Json& id);

    GtkShell& shell_;
    MainThread& main_;
    std::optional<std::promise<void>> stt_release_;  // main thread only
};

}  // namespace quorvel::shell
