// Quorvel Translator: assembles the window shell around the core and hands
// the main thread to the shell's event loop.

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "dictation/key_handler.hpp"
#include "platform/linux_process.hpp"
#include "shell/application.hpp"
#ifdef QUORVEL_TEST_CONTROL
#include "shell/test_control.hpp"
#endif

namespace quorvel {
namespace {

[[noreturn]] void run_app() {
    // A speech process that exits before reading its text, or a meeting transcript
    // that reaches the file-size limit, must not end the program.
    ignore_write_failure_signals();
    shell::Builder builder = shell::Builder::default_builder();
    builder.plugin(shell::SingleInstancePlugin{})
        .plugin(shell::DialogPlugin{})
        .plugin(shell::ClipboardPlugin{})
        .plugin(shell::GlobalShortcutPlugin{{}, on_dictation_shortcut})
        .setup(setup_app)
        .invoke_handler(handle_invoke)
        .on_exit(finish_before_exit);
#ifdef QUORVEL_TEST_CONTROL
    // The test build: the GUI tests drive the program through its standard input.
    builder.control_channel(shell::TestControl::from_environment).setup([](App& app) {
        shell::TestControl::attach_core(app);
        return setup_app(app);
    });
#endif

    shell::ShellConfig context = shell::build_context_on_own_thread(shell::compiled_assets());

    auto application = std::move(builder).build(std::move(context));
    if (!application) shell::fatal_stop("error while running the app: " + application.error().text());
    (*application)->run();
}

}  // namespace
}  // namespace quorvel

int main() { quorvel::run_app(); }
