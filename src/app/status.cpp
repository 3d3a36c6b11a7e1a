/*
 * Answers what is installed, loaded and downloading as one JSON object. It combines the files
 * under the models folder, the speech worker's answer, the manifest's packs for each language, and
 * the downloads and end notes held in AppState. If the worker cannot say whether the model is
 * ready, the whole reply fails.
 */
#include "app/status.hpp"

#include "context/languages.hpp"
#include "models/manifest.hpp"
#include "speech/speech_engine.hpp"

namespace quorvel {

bool model_file_present(const std::filesystem::path& models_dir) {
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be checked counts as absent.
    return std::filesystem::exists(model_file_path(models_dir), ec);
}

Result<Json> get_status(AppState& state) { return get_status(state, manifest()); }

Result<Json> get_status(AppState& state, const Manifest& manifest) {
    const std::filesystem::path& models_dir = *state.models_dir;
    const bool installed = model_file_present(models_dir);
    auto ready = is_model_ready(state.stt_jobs);
    if (!ready) return ready.error();

    Json reply = Json::object();
    reply["quorvel_installed"] = installed;
    reply["quorvel_ready"] = *ready;
    reply["quorvel_size"] = manifest.quorvel.size;

    Json languages = Json::array();
    for (const auto& language : kLanguages) {
        const auto packs = packs_for_language(manifest, language.code);
        // English needs no pack; a language the download list leaves out has none to be installed.
        bool all_installed = language.code == "en" || !packs.empty();
        std::uint64_t size = 0;
        for (const Pack* pack : packs) {
            // After one missing pack the && skips pack_installed for the rest, but `size` still
            // adds up each pack, installed or not. Packs of 10 and 20 bytes with only the first
            // installed give false and 30.
            all_installed = all_installed && pack_installed(models_dir, *pack);
            size += pack->size;
        }
        Json entry = Json::object();
        entry["code"] = language.code;
        entry["name"] = language.name;
        entry["spoken"] = is_supported_speech_language(language.code);
        entry["installed"] = all_installed;
        entry["size"] = size;
        languages.push_back(std::move(entry));
    }
    reply["languages"] = std::move(languages);

    Json downloading = Json::array();
    state.downloads.with([&](const auto& downloads) {
        for (const auto& [id, running] : downloads) downloading.push_back(id);
    });
    reply["downloading"] = std::move(downloading);
    reply["last_end_notes"] = state.last_end_notes;
    return reply;
}

}  // namespace quorvel
