#include "tts/voices.hpp"

#include <unicode/uloc.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

namespace quorvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// `in` as valid UTF-8: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) need = 1;
        else if (lead == 0xE0) need = 2, low = 0xA0;
        else if (lead == 0xED) need = 2, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) need = 2;
        else if (lead == 0xF0) need = 3, low = 0x90;
        else if (lead == 0xF4) need = 3, high = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
        else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1, got = 0;
        for (; got < need && j < in.size(); ++got, ++j) {
            const auto b = static_cast<unsigned char>(in[j]);
            if (b < (got == 0 ? low : 0x80) || b > (got == 0 ? high : 0xBF)) break;
        }
        if (got == need) out.append(in.substr(i, need + 1));
        else out.append(kReplacement);
        i = j;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of the well-formed sequence s[pos, pos+len), or nothing.
std::optional<char32_t> code_point(std::string_view s, std::size_t pos, std::size_t len) {
    if (len == 0 || pos + len > s.size()) return std::nullopt;
    std::string_view seq = s.substr(pos, len);
    if (utf8_lossy(seq) != seq) return std::nullopt;
    const auto lead = static_cast<unsigned char>(seq[0]);
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    return c;
}

std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

std::string_view trim_white_space(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        const std::size_t len = sequence_length(static_cast<unsigned char>(s[0]));
        auto c = code_point(s, 0, len);
        if (!c || !is_white_space(*c)) break;
        s.remove_prefix(len);
    }
    for (;;) {
        if (s.empty()) return s;
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto c = code_point(s, start, s.size() - start);
        if (!c || !is_white_space(*c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The region a language tag names ("en-gb" → "GB"), or, with `likely`, the
// region its language is most likely spoken in when it names none ("de" →
// "DE", "ar" → "EG"); empty when there is none.
std::string region_of(const std::string& tag, bool likely) {
    UErrorCode status = U_ZERO_ERROR;
    char id[ULOC_FULLNAME_CAPACITY] = {};
    int32_t parsed = 0;
    uloc_forLanguageTag(tag.c_str(), id, sizeof id - 1, &parsed, &status);
    if (U_FAILURE(status)) return {};
    char maximized[ULOC_FULLNAME_CAPACITY] = {};
    if (likely) {
        status = U_ZERO_ERROR;
        uloc_addLikelySubtags(id, maximized, sizeof maximized - 1, &status);
        if (U_FAILURE(status)) return {};
    }
    char region[ULOC_COUNTRY_CAPACITY + 1] = {};
    status = U_ZERO_ERROR;
    const int32_t length = uloc_getCountry(likely ? maximized : id, region, ULOC_COUNTRY_CAPACITY, &status);
    if (U_FAILURE(status) || length <= 0) return {};
    return std::string(region, static_cast<std::size_t>(length));
}

// One voice of espeak-ng's listing.
struct ListedVoice {
    std::string language;  // the first subtag of its tag, lower case
    int preference = 0;    // its priority for that language: lower comes first
    std::string identifier;
    std::string culture;
};

// A row "Pty Language Age/Gender VoiceName File [(lang prio)...]"; nothing for
// the heading or a row that does not read so.
std::optional<ListedVoice> read_listing_row(std::string_view row) {
    std::istringstream fields{std::string(row)};
    std::string priority, tag, age_gender, name, identifier;
    if (!(fields >> priority >> tag >> age_gender >> name >> identifier)) return std::nullopt;
    if (priority.empty() || !std::all_of(priority.begin(), priority.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        priority.size() > 3)
        return std::nullopt;

    ListedVoice voice;
    voice.identifier = identifier;
    const std::string lowered = lower(tag);
    voice.language = lowered.substr(0, lowered.find('-'));
    if (voice.language.empty()) return std::nullopt;

    // The priority with which the voice serves its language: its own when its
    // tag is the bare language, else the one it lists for it among its other
    // languages, else after every voice that names the language.
    voice.preference = lowered == voice.language ? std::stoi(priority) : INT_MAX;
    std::vector<std::string> same_language;  // its other tags of its own language
    std::string others;
    std::getline(fields, others);
    for (std::size_t open = others.find('('); open != std::string::npos; open = others.find('(', open + 1)) {
        const std::size_t close = others.find(')', open);
        if (close == std::string::npos) break;
        std::istringstream entry(others.substr(open + 1, close - open - 1));
        std::string other;
        int other_priority = 0;
        if (!(entry >> other >> other_priority)) continue;
        const std::string other_lowered = lower(other);
        if (other_lowered == voice.language) voice.preference = std::min(voice.preference, other_priority);
        if (other_lowered.substr(0, other_lowered.find('-')) == voice.language) same_language.push_back(other);
    }

    // The region its tag names, else one its other tags name (Portuguese "pt"
    // also answers to "pt-pt"), else where its language is most spoken.
    std::string region = region_of(tag, false);
    for (std::size_t i = 0; region.empty() && i < same_language.size(); ++i) region = region_of(same_language[i], false);
    if (region.empty()) region = region_of(tag, true);
    voice.culture = region.empty() ? voice.language : voice.language + "-" + region;
    return voice;
}

}  // namespace

std::optional<VoiceEntry> parse_voice_line(std::string_view line) {
    line = trim_white_space(line);
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == line.size()) return std::nullopt;
    return VoiceEntry{std::string(line.substr(0, bar)), std::string(line.substr(bar + 1))};
}

std::vector<VoiceEntry> parse_voice_output(std::string_view output) {
    const std::string text = utf8_lossy(output);
    std::vector<VoiceEntry> voices;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto voice = parse_voice_line(line)) voices.push_back(std::move(*voice));
    }
    return voices;
}

std::string espeak_voice_lines(std::string_view table) {
    std::vector<ListedVoice> voices;
    std::string_view rest = table;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (auto voice = read_listing_row(rest.substr(0, end))) voices.push_back(std::move(*voice));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    // espeak-ng lists by language tag; within one language, preference decides.
    std::stable_sort(voices.begin(), voices.end(), [](const ListedVoice& a, const ListedVoice& b) {
        if (a.language != b.language) return a.language < b.language;
        return a.preference < b.preference;
    });
    std::string lines;
    for (const ListedVoice& voice : voices) lines += voice.identifier + "|" + voice.culture + "\n";
    return lines;
}

std::optional<std::string> choose_voice(const std::vector<VoiceEntry>& voices, std::string_view language) {
    const std::string underscore = std::string(language) + "_";
    const std::string hyphen = std::string(language) + "-";
    for (const VoiceEntry& voice : voices)
        if (voice.culture.starts_with(underscore) || voice.culture.starts_with(hyphen)) return voice.name;
    return std::nullopt;
}

std::vector<VoiceEntry> query_installed_voices(ProcessLauncher& launcher) {
    // Standard error is discarded, so only standard output needs reading.
    SpawnRequest request{{"espeak-ng", "--voices"}, {}, ChildStream::null, ChildStream::pipe, ChildStream::null};
    auto child = launcher.spawn(request);
    if (!child) return {};
    auto output = (*child)->read_stdout();
    if (!output) {
        (*child)->terminate();
        (void)(*child)->wait();
        return {};
    }
    if (!(*child)->wait()) return {};
    return parse_voice_output(espeak_voice_lines(utf8_lossy(*output)));
}

const std::vector<VoiceEntry>& VoiceList::get() {
    std::call_once(once_, [this] {
        try {
            voices_ = query_();
        } catch (...) {
            voices_.clear();  // a failed query is an empty list, for the whole run
        }
    });
    return voices_;
}

const std::vector<VoiceEntry>& installed_voices(ProcessLauncher& launcher) {
    static VoiceList voices([&launcher] { return query_installed_voices(launcher); });
    return voices.get();
}

}  // namespace quorvel
