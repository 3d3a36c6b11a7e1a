// Quorvel Translator: assembles the window shell around the core and hands
// the main thread to the shell's event loop.

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "shell/application.hpp"

namespace quorvel {
namespace {

// The system-wide shortcuts' key handler. Dictation is not built yet: every
// shortcut event is ignored until it is.
void on_shortcut(App&, const Shortcut&, KeyState) {}

[[noreturn]] void run_app() {
    shell::Builder builder = shell::Builder::default_builder();
    builder.plugin(shell::DialogPlugin{})
        .plugin(shell::ClipboardPlugin{})
        .plugin(shell::GlobalShortcutPlugin{{}, on_shortcut})
        .setup(setup_app)
        .invoke_handler(handle_invoke);

    shell::ShellConfig context = shell::build_context_on_own_thread(shell::compiled_assets());

    auto application = std::move(builder).build(std::move(context));
    if (!application) shell::fatal_stop("error while running the app: " + application.error().text());
    (*application)->run();
}

}  // namespace
}  // namespace quorvel

int main() { quorvel::run_app(); }
