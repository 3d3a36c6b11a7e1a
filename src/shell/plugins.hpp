#pragma once
// The shell's plugins for the pages and the core: the native file-open
// dialog, clipboard text, and the event and app commands of the bridge.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_args.hpp"
#include "common/error.hpp"
#include "platform/clipboard.hpp"
#include "platform/process.hpp"
#include "shell/main_thread.hpp"

typedef struct _GtkWidget GtkWidget;

namespace quorvel::shell {

// "plugin:dialog|open" with {options: {multiple, directory, title,
// defaultPath, filters: [{name, extensions}]}}: answers the chosen path
// (a list when `multiple`), or null when the dialog was cancelled. Without
// `defaultPath` it opens in the folder of the file last chosen in this run,
// else in the home folder. Main thread.
void open_file_dialog(GtkWidget* parent, const Json& args, Responder responder);

// Clipboard text through GTK (the work runs on the main thread, whose loop
// also serves the text to other programs): the clipboard, or X11's PRIMARY
// selection (what is selected, pasted with Shift+Insert or the middle
// button). Writes and `holds` from any thread.
class ClipboardText final : public Clipboard {
public:
    enum class Selection { clipboard, primary };
    explicit ClipboardText(MainThread& main, Selection selection = Selection::clipboard)
        : main_(main), selection_(selection) {}
    // Each write to the clipboard asks GTK to hand the text to the desktop's
    // clipboard manager as the main loop ends, which keeps it after the program.
    Result<std::uint64_t> write_text(const std::string& text) override;
    // The clipboard's text; nullopt when it holds none. Asks the owner, which
    // may be another program, without blocking the main thread, and waits for
    // the answer on the calling thread: on the main thread itself it is an
    // error, as waiting there would stop the loop that brings the answer.
    Result<std::optional<std::string>> read_text() override;
    // No later write replaced write number `write`, and this program still owns the clipboard.
    bool holds(std::uint64_t write) override;

    // Before the program ends, where no clipboard manager runs: a text this
    // program still holds on the clipboard (the user's own text put back
    // after a dictation, words left there) would go with it, so the program
    // hands it to the clipboard keeper (keeper/clipboard_keeper.hpp), started
    // from the folder of the program's own executable. Returns once the
    // keeper holds it, or at `deadline`. Not on the main thread.
    void hand_over(ProcessLauncher& processes, std::chrono::steady_clock::time_point deadline);

private:
    MainThread& main_;
    Selection selection_;
    std::uint64_t writes_ = 0;  // main thread only
    std::string text_;          // main thread only: the text of the last write
    // The number of the write the clipboard holds, 0 once another owner took it over.
    std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quorvel::shell
