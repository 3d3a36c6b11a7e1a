#pragma once
// The synthesizer's installed voices: listed once per run, each with the
// culture it speaks, in the synthesizer's order of preference.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace quorvel {

struct VoiceEntry {
    std::string name;     // what the synthesizer selects the voice by
    std::string culture;  // e.g. "de-DE", "en-GB"

    friend bool operator==(const VoiceEntry&, const VoiceEntry&) = default;
};

// One line "name|culture": both ends trimmed of Unicode white space, split at
// the first '|'; nothing when there is no '|' or either side is empty.
std::optional<VoiceEntry> parse_voice_line(std::string_view line);

// The entries of every line of `output` (UTF-8, invalid bytes read as U+FFFD;
// lines end at LF, a CR before it dropped), in line order.
std::vector<VoiceEntry> parse_voice_output(std::string_view output);

// Rewrites the table that `espeak-ng --voices` prints as "name|culture" lines:
// the name is the voice's file identifier (what `espeak-ng -v` selects it by),
// the culture its language with a region ("de" → "de-DE", "en-gb" → "en-GB").
// The voices of one language come in espeak-ng's order of preference for that
// language, the order in which `espeak-ng -v <language>` would pick them.
std::string espeak_voice_lines(std::string_view table);

// The first voice whose culture begins with `language` followed by '_' or '-'
// (bytes compared exactly); nothing when none does.
std::optional<std::string> choose_voice(const std::vector<VoiceEntry>& voices, std::string_view language);

// Runs `espeak-ng --voices` and reads its voices; any failure gives an empty list.
std::vector<VoiceEntry> query_installed_voices(ProcessLauncher& launcher);

// A voice list computed by its first get(); callers that arrive during the
// computation wait for it and get the same list; later calls return it at once.
class VoiceList {
public:
    using Query = std::function<std::vector<VoiceEntry>()>;
    explicit VoiceList(Query query) : query_(std::move(query)) {}
    VoiceList(const VoiceList&) = delete;
    VoiceList& operator=(const VoiceList&) = delete;

    const std::vector<VoiceEntry>& get();

private:
    Query query_;
    std::once_flag once_;
    std::vector<VoiceEntry> voices_;
};

// The program's voice list, queried through `launcher` at the first call of
// the run and kept until exit.
const std::vector<VoiceEntry>& installed_voices(ProcessLauncher& launcher);

}  // namespace quorvel
