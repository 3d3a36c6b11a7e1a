#pragma once
// Loading the speech model on the "stt" worker: the whole model file goes to
// the engine in one call; a file that cannot be read or that the engine
// refuses is deleted, so that the windows offer the download again.

#include <filesystem>

#include "context/app.hpp"

namespace quorvel {

// Queues the model load on "stt" and returns at once. When the worker is
// gone the job is dropped unrun and nothing is reported.
void request_model_load(App& app, const JobSender<SpeechEngine>& stt_jobs, std::filesystem::path model_path);

// The load itself, run on "stt": sets `loaded` from the engine's answer
// (a file that cannot be read leaves it as it was), emits "error" for a
// failure and then, always, "status-changed".
void load_speech_model(SpeechEngine& engine, App& app, const std::filesystem::path& model_path);

}  // namespace quorvel
