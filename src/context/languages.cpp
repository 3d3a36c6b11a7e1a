/*
 * Answers questions about language codes through one linear, case-sensitive search of kLanguages,
 * which both checks reuse, so a new table row reaches them without a change here.
 */
#include "context/languages.hpp"

#include <string>

namespace quorvel {

std::optional<std::string_view> language_name(std::string_view code) {
    for (const auto& language : kLanguages)
        if (language.code == code) return language.name;
    return std::nullopt;
}

Status check_language(std::string_view code) {
    if (language_name(code)) return {};
    return Error("unsupported language '" + std::string(code) + "'");
}

bool is_supported_speech_language(std::string_view code) {
    return code != "ar" && language_name(code).has_value();
}

}  // namespace quorvel
