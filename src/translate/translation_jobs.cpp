#include "translate/translation_jobs.hpp"

#include <utility>

#include "translate/translation.hpp"

namespace quorvel {

Json TranslationEvent::to_json() const {
    Json payload = Json::object();
    payload["text"] = text;
    payload["append"] = append;
    payload["error"] = error ? Json(*error) : Json(nullptr);
    return payload;
}

void emit_translation(App& app, const TranslationEvent& event) { app.shell().emit("translation", event.to_json()); }

void translation_job(PackCache& cache, TranslationRequest request) {
    TranslationEvent event;
    event.append = request.append;
    auto translated = translate_with_pack(cache, request.text, request.from, request.to);
    if (translated) event.text = std::move(*translated);
    else event.error = "Translation failed: " + translated.error().text();
    emit_translation(*request.app, event);
}

void queue_translation(App& app, const JobSender<PackCache>& translate_jobs, std::string text, std::string from,
                       std::string to, bool append) {
    submit_job<PackCache>(translate_jobs,
               [request = TranslationRequest{&app, std::move(text), std::move(from), std::move(to), append}](
                   PackCache& cache) mutable { translation_job(cache, std::move(request)); });
}

Result<std::string> translate_text_job(const JobSender<PackCache>& translate_jobs, std::string text, std::string from,
                                       std::string to) {
    return run_job(translate_jobs, [text = std::move(text), from = std::move(from), to = std::move(to)](
                                       PackCache& cache) { return translate_with_pack(cache, text, from, to); });
}

void queue_pack_cache_clear(const JobSender<PackCache>& translate_jobs) {
    submit_job<PackCache>(translate_jobs, [](PackCache& cache) { cache.clear(); });
}

Status clear_pack_cache(const JobSender<PackCache>& translate_jobs) {
    return run_job(translate_jobs, [](PackCache& cache) { cache.clear(); });
}

}  // namespace quorvel
