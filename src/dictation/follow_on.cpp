#include "dictation/follow_on.hpp"

#include <algorithm>
#include <vector>

#include "common/utf8.hpp"

namespace quorvel {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const ScannedChar c = scan_utf8(text, i);
        out.push_back(c.code_point);
        i += c.length;
    }
    return out;
}

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Closing quotes and brackets, which may follow a sentence's end.
constexpr std::u32string_view kClosers = U")]}\"'\u2019\u201D\u00BB\u203A";
// Full stops, question and exclamation marks, the ellipsis (Arabic's own too).
constexpr std::u32string_view kSentenceEnds = U".!?\u2026\u061F\u06D4";
// What attaches to the text before it: no space goes in front of it.
constexpr std::u32string_view kAttaching = U".,;:!?)]}%\u2026\u3001\u3002\uFF0C\uFF0E";

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool ends_sentence(std::string_view text) {
    const std::vector<char32_t> cps = code_points(text);
    auto last = std::find_if(cps.rbegin(), cps.rend(), [](char32_t c) { return !one_of(c, kClosers); });
    return last != cps.rend() && one_of(*last, kSentenceEnds);
}

std::string follow_on(const std::optional<LastTyped>& last, const FocusedWindow& window,
                      std::chrono::steady_clock::time_point pressed, std::string_view text) {
    if (!last || !last->ended_sentence || last->window != window) return {};
    // Pressed while the earlier one was still being recognised or typed: the user did nothing in between.
    if (pressed > last->at && pressed - last->at > kFollowOnWithin) return {};
    if (text.empty()) return {};
    const char32_t first = scan_utf8(text, 0).code_point;
    if (first == kInvalidCodePoint || is_space(first) || one_of(first, kAttaching)) return {};
    return " ";
}

}  // namespace quorvel
