#pragma once
// Loading the speech model on the "stt" worker: the whole model file goes to
// the engine in one call; a file the engine refuses (not a model, damaged, a
// version it does not read) is deleted, so that the windows offer the
// download again. A failure that says nothing against the file (out of
// memory, too many open files, a read error) keeps it.

#include <filesystem>
#include <string_view>

#include "context/app.hpp"
#include "speech/speech_engine.hpp"

namespace quorvel {

// The start of the "error" text of a failed load that kept the file.
inline constexpr std::string_view kModelKept =
    "The Quorvel model could not be loaded this time; the file was kept, and restarting Quorvel Translator tries again.";

// Queues the model load on "stt" and returns at once; `model` (the state the
// worker's engine shares) counts the load as pending until the job has run.
// When the worker is gone the job is dropped unrun and nothing is reported.
void request_model_load(App& app, const JobSender<SpeechEngine>& stt_jobs, std::shared_ptr<SpeechModelState> model,
                        std::filesystem::path model_path);

// The load itself, run on "stt": sets `loaded` from the engine's answer
// (a file that cannot be read leaves it as it was), emits "error" for a
// failure and then, always, "status-changed".
void load_speech_model(SpeechEngine& engine, App& app, const std::filesystem::path& model_path);

}  // namespace quorvel
