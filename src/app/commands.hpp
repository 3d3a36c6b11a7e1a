#pragma once
// The dispatcher of the 16 page commands.

#include "context/app.hpp"
#include "app/command_args.hpp"

namespace quorvel {

// Runs or starts the named command and answers through the call's responder.
// Returns false for a name that is none of the 16 (the caller then rejects
// it with "Command <name> not found"). Async commands run on threads of their
// own so that a long wait never holds up the caller.
bool handle_invoke(App& app, CommandCall call);

// The command bodies of the dispatcher itself.
Status download(App& app, const std::string& id);
void cancel_download(AppState& state, const std::string& id);
// Shows the regular file at `path` in the file manager, falling back to
// opening its folder with xdg-open; fails when neither can show it. Waits for
// the file manager and for xdg-open's verdict: never on the main thread.
Status reveal_file(App& app, const std::string& path);
Status set_target_language(Dictation& dictation, const std::string& code);

}  // namespace quorvel
