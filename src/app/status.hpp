#pragma once
// Is the speech model there and loaded, and the get_status reply.

#include <filesystem>

#include "context/app.hpp"
#include "common/json.hpp"
#include "models/manifest.hpp"
#include "speech/engine_binding.hpp"  // is_model_ready

namespace quorvel {

// True when the models folder holds quorvel.nmod, whatever it is.
bool model_file_present(const std::filesystem::path& models_dir);

// The get_status reply: model installed/ready/size, every language, downloads,
// and what the end of the last run could not finish. A language is installed
// when the manifest lists packs for it and every one is installed; English
// always is.
Result<Json> get_status(AppState& state);
// The same with another manifest in place of the compiled-in one.
Result<Json> get_status(AppState& state, const Manifest& manifest);

}  // namespace quorvel
