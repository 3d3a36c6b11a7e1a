#pragma once
// Loads a speech model file into the engine on the "stt" worker, as tests
// need it: the file is only read, never removed, whatever the engine says.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "speech/engine_binding.hpp"
#include "speech/speech_engine.hpp"
#include "worker/worker.hpp"

namespace quorvel::testing {

// Whether the engine accepted the model.
inline bool load_model_file(const JobSender<SpeechEngine>& stt_jobs, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string model(std::istreambuf_iterator<char>(in), {});
    if (model.empty()) return false;
    auto loaded = run_job(stt_jobs, [&model](SpeechEngine& engine) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(model.data());
        engine.model->set_loaded(entry_points(engine).load(bytes, model.size()) >= 0);
        return engine.loaded();
    });
    return loaded && *loaded;
}

}  // namespace quorvel::testing
