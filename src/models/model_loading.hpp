#pragma once
// Loading the speech model on the "stt" worker.

#include <filesystem>

#include "app/app.hpp"

namespace quorvel {

// Queues the model load on "stt"; returns at once.
void request_model_load(App& app, const JobSender<SpeechEngine>& stt_jobs, std::filesystem::path model_path);

}  // namespace quorvel
