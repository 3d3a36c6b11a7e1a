#pragma once
// The jobs of the "translate" worker, and the small functions that queue them:
// translating a transcript into a "translation" event, translating a text for
// an answer, and emptying the pack cache.

#include <optional>
#include <string>
#include <string_view>

#include "context/app.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "translate/pack_cache.hpp"
#include "worker/worker.hpp"

namespace quorvel {

// The payload of the "translation" event.
struct TranslationEvent {
    std::string text;  // empty when the translation failed
    bool append = false;
    std::optional<std::string> error;

    Json to_json() const;
};

// A PackJob for translating `text` from `from` into `to`, to be queued on the
// "translate" worker (`translate_jobs`) once the caller has set its body: it
// runs once the packs it opens are loaded, while jobs that need no pack being
// loaded go on meanwhile.
PackJob translation_job_for(const JobSender<PackCache>& translate_jobs, std::string_view text, const std::string& from,
                            const std::string& to);

// Sends the "translation" event to every window.
void emit_translation(App& app, const TranslationEvent& event);

// The data of one translation_job. The App outlives every job.
struct TranslationRequest {
    App* app;
    std::string text;
    std::string from;
    std::string to;
    bool append = false;
};

// Translates the request's text and sends one "translation" event: the text,
// or "Translation failed: <failure>" in `error`.
void translation_job(PackCache& cache, TranslationRequest request);

// Hands a translation_job to the "translate" worker and returns at once; when
// the worker is gone the job is dropped and no event follows.
void queue_translation(App& app, const JobSender<PackCache>& translate_jobs, std::string text, std::string from,
                       std::string to, bool append);

// Runs translate_text_job on the "translate" worker and waits for its answer:
// the translation, its failure unchanged, or "internal error: the job crashed".
Result<std::string> translate_text_job(const JobSender<PackCache>& translate_jobs, std::string text, std::string from,
                                       std::string to);

// Queues the emptying of the pack cache (after an installation) and returns at once.
void queue_pack_cache_clear(const JobSender<PackCache>& translate_jobs);

// Empties the pack cache on the worker and waits until it is done (before a
// deletion); "internal error: the job crashed" when the job never answers.
Status clear_pack_cache(const JobSender<PackCache>& translate_jobs);

}  // namespace quorvel
