#pragma once
// The shell's plugins for the pages and the core: the native file-open
// dialog, clipboard text, and the event and app commands of the bridge.

#include <optional>
#include <string>

#include "app/command_args.hpp"
#include "common/error.hpp"
#include "shell/main_thread.hpp"

typedef struct _GtkWidget GtkWidget;

namespace quorvel::shell {

// "plugin:dialog|open" with {options: {multiple, directory, title,
// defaultPath, filters: [{name, extensions}]}}: answers the chosen path
// (a list when `multiple`), or null when the dialog was cancelled. Main thread.
void open_file_dialog(GtkWidget* parent, const Json& args, Responder responder);

// Clipboard text, usable from any thread (the work runs on the main thread).
class ClipboardText {
public:
    explicit ClipboardText(MainThread& main) : main_(main) {}
    Status write_text(const std::string& text);
    // The clipboard's text; nullopt when it holds none.
    Result<std::optional<std::string>> read_text();

private:
    MainThread& main_;
};

}  // namespace quorvel::shell
