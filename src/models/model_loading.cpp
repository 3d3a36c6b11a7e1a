#include "models/model_loading.hpp"

namespace quorvel {

// Placeholder until the engine binding lands: the job only tells the pages to refresh.
void request_model_load(App& app, const JobSender<SpeechEngine>& stt_jobs, std::filesystem::path) {
    submit_job<SpeechEngine>(stt_jobs, [&app](SpeechEngine&) { app.shell().emit("status-changed", nullptr); });
}

}  // namespace quorvel
