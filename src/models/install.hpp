#pragma once
// Installing the speech model ("quorvel") or a language's packs.

#include <string>

#include "app/app.hpp"

namespace quorvel {

// Runs on the download's own thread. Always removes `id` from the downloads
// map and then sends the final "download" event.
void install_asset(App& app, std::string id, CancelFlag cancel);

}  // namespace quorvel
