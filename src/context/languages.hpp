#pragma once
// The eight languages the program knows, and the checks on language codes.

#include <array>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

struct LanguageInfo {
    std::string_view code;
    std::string_view name;
};

inline constexpr std::array<LanguageInfo, 8> kLanguages{{
    {"en", "English"}, {"de", "German"}, {"fr", "French"}, {"es", "Spanish"},
    {"it", "Italian"}, {"nl", "Dutch"},  {"pl", "Polish"}, {"ar", "Arabic"},
}};

// Succeeds for the eight codes exactly; else "unsupported language '<code>'".
Status check_language(std::string_view code);

// True for the seven codes that can be spoken (all but "ar").
bool is_supported_speech_language(std::string_view code);

// The English name of a code of the table.
std::optional<std::string_view> language_name(std::string_view code);

}  // namespace quorvel
