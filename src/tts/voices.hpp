#pragma once
// The synthesizer's installed voices: listed at the first speak of the run
// (and again after a listing that failed), each with the culture it speaks, in
// the synthesizer's order of preference.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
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

// The most speech output waits on the speech program: for the voice listing
// to end, for the synthesizer to take its text, and for a killed process to end.
inline constexpr std::chrono::milliseconds kSpeechProgramBound = std::chrono::seconds(5);
// The most a voice listing may print; one that prints more has failed.
inline constexpr std::size_t kVoiceListingLimit = std::size_t(1) << 20;

// How a speech program ended, from its exit status (or -signal): "ended with
// status 1", "was killed by signal SIGSEGV".
std::string describe_exit(int status);

// What one run of `espeak-ng --voices` gave.
struct VoiceListing {
    std::vector<VoiceEntry> voices;
    // It ended within its time and said it succeeded (exit status 0).
    bool complete = false;
    // Why it is not complete, e.g. "espeak-ng --voices did not end within 5 s".
    std::string failure;
};

// Receives the listing's process as soon as it runs, so that another thread can end it.
using ListingStarted = std::function<void(const std::shared_ptr<ChildProcess>&)>;

// Runs `espeak-ng --voices` and reads its voices, within `bound`. What it
// printed counts also when it fails with an exit status; a listing that cannot
// start, cannot be read, prints more than kVoiceListingLimit, or has not ended
// within the bound gives no voice, and its process is killed. The process is reaped before this returns (or, when
// it outlasts a kill by kSpeechProgramBound, once it ends).
VoiceListing query_installed_voices(ProcessLauncher& launcher, std::chrono::milliseconds bound = kSpeechProgramBound,
                                    const ListingStarted& started = {});

using Voices = std::shared_ptr<const std::vector<VoiceEntry>>;

// The voices of a listing, and why they may not be all that are installed.
struct ListedVoices {
    Voices voices;        // null when the listing failed inside
    std::string failure;  // empty for a complete listing
    friend bool operator==(const ListedVoices&, const ListedVoices&) = default;
};

// The voices speak chooses from, listed by the first call that needs them. A
// complete listing is kept for the run; any other serves the calls that waited
// for it, and the next call lists again. Callers that arrive while a listing
// runs wait for it and share its outcome, so none waits much longer than that
// listing's bound.
class VoiceList {
public:
    VoiceList() = default;
    VoiceList(const VoiceList&) = delete;
    VoiceList& operator=(const VoiceList&) = delete;

    // The kept list, or the outcome of a listing: this caller's own, through
    // `launcher` within `bound`, or the one running when it came. Nothing when
    // end_listing() ended that listing.
    std::optional<ListedVoices> get(ProcessLauncher& launcher, std::chrono::milliseconds bound = kSpeechProgramBound);

    // Ends the running listing, if any, and kills its process: the calls
    // waiting for it get nothing, and a call that comes later lists anew.
    void end_listing();

private:
    struct Run {
        bool ended = false;  // by end_listing()
        bool done = false;
        ListedVoices listed;
        std::shared_ptr<ChildProcess> process;  // while it runs
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    ListedVoices kept_;  // its voices are null until a listing is complete
    std::shared_ptr<Run> running_;
};

// The program's voice list, kept until exit.
VoiceList& installed_voices();

}  // namespace quorvel
