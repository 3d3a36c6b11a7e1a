/*
 * Wraps translations and cache clearing as jobs for the worker that holds the pack cache; code
 * here reaches the cache only through the reference a job is given. A translation leaves either as
 * an event, with nobody waiting, or through a channel on which the caller blocks.
 */
#include "translate/translation_jobs.hpp"

#include <utility>

#include "translate/translation.hpp"

namespace quorvel {

Json TranslationEvent::to_json() const {
    Json payload = Json::object();
    payload["text"] = text;
    payload["append"] = append;
    // The key is there on success too, as null.
    payload["error"] = error ? Json(*error) : Json(nullptr);
    return payload;
}

void emit_translation(App& app, const TranslationEvent& event) { app.shell().emit("translation", event.to_json()); }

void translation_job(PackCache& cache, TranslationRequest request) {
    TranslationEvent event;
    // Set before translating, so a failure event carries the request's flag as well.
    event.append = request.append;
    auto translated = translate_with_pack(cache, request.text, request.from, request.to);
    if (translated) event.text = std::move(*translated);
    else event.error = "Translation failed: " + translated.error().text();
    emit_translation(*request.app, event);
}

PackJob translation_job_for(const JobSender<PackCache>& translate_jobs, std::string_view text, const std::string& from,
                            const std::string& to) {
    // The text is split and the route worked out on the calling thread, before anything is queued.
    return PackJob{{from, to}, packs_for_translation(text, from, to), {}, translate_jobs};
}

void queue_translation(App& app, const JobSender<PackCache>& translate_jobs, std::string text, std::string from,
                       std::string to, bool append) {
    // The job is built before the body because the capture below moves the three strings away; the
    // other way round, the packs would be chosen from moved-from strings.
    PackJob job = translation_job_for(translate_jobs, text, from, to);
    // The body moves its request out, so it can do its work only once.
    job.body = [request = TranslationRequest{&app, std::move(text), std::move(from), std::move(to), append}](
                   PackCache& cache) mutable { translation_job(cache, std::move(request)); };
    translate_jobs.submit(std::move(job));
}

Result<std::string> translate_text_job(const JobSender<PackCache>& translate_jobs, std::string text, std::string from,
                                       std::string to) {
    auto [reply, answer] = make_channel<Result<std::string>>();
    PackJob job = translation_job_for(translate_jobs, text, from, to);
    // The sender moves into the job, leaving none in this function that could keep the channel
    // open while recv waits.
    job.body = [text = std::move(text), from = std::move(from), to = std::move(to),
                reply = std::move(reply)](PackCache& cache) mutable {
        reply.send(translate_with_pack(cache, text, from, to));
        reply.reset();
    };
    translate_jobs.submit(std::move(job));
    // Unanswered when the worker is gone or the job threw.
    if (auto got = answer.recv()) return std::move(*got);
    return job_crashed();
}

void queue_pack_cache_clear(const JobSender<PackCache>& translate_jobs) {
    // Clearing as a job keeps it from running in the middle of a translation on that worker.
    submit_job<PackCache>(translate_jobs, [](PackCache& cache) { cache.clear(); });
}

Status clear_pack_cache(const JobSender<PackCache>& translate_jobs) {
    return run_job(translate_jobs, [](PackCache& cache) { cache.clear(); });
}

}  // namespace quorvel
