/*
 * Checks the language pair, then passes the text to a translation job and returns its result.
 */
#include "translate/translate_text.hpp"

#include <utility>

#include "context/languages.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {

Result<std::string> translate_text(App& app, std::string text, std::string from, std::string to) {
    if (!is_supported_speech_language(from)) return Error("'" + from + "' can't be spoken, only translated into");
    if (Status checked = check_language(to); !checked) return checked.error();
    // Looked up after both checks, so an unsupported language is reported even without a state.
    const auto state = app.app_state();
    if (!state) return job_crashed();
    return translate_text_job(state->translate_jobs, std::move(text), std::move(from), std::move(to));
}

}  // namespace quorvel
