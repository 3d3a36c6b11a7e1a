#include "tts/voices.hpp"

#include <unicode/uloc.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <sstream>

#include "common/utf8.hpp"

namespace quorvel {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `s` without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        const ScannedChar first = scan_utf8(s, 0);
        if (first.code_point == kInvalidCodePoint || !is_white_space(first.code_point)) break;
        s.remove_prefix(first.length);
    }
    while (!s.empty()) {
        // The last character starts at most three bytes before the last byte.
        std::optional<ScannedChar> last;
        for (std::size_t length = 1; length <= 4 && length <= s.size() && !last; ++length) {
            const ScannedChar c = scan_utf8(s, s.size() - length);
            if (c.length == length && c.code_point != kInvalidCodePoint) last = c;
        }
        if (!last || !is_white_space(last->code_point)) break;
        s.remove_suffix(last->length);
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
    const std::string text = to_valid_utf8(output);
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

std::string describe_exit(int status) {
    if (status >= 0) return "ended with status " + std::to_string(status);
    const char* name = ::sigabbrev_np(-status);
    return "was killed by signal " + (name ? "SIG" + std::string(name) : std::to_string(-status));
}

VoiceListing query_installed_voices(ProcessLauncher& launcher, std::chrono::milliseconds bound,
                                    const ListingStarted& started) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + bound;
    // Standard error is discarded, so only standard output needs reading.
    SpawnRequest request{{"espeak-ng", "--voices"}, {}, ChildStream::null, ChildStream::pipe, ChildStream::null};
    auto spawned = launcher.spawn(request);
    if (!spawned) return {{}, false, "espeak-ng could not be started: " + spawned.error().text()};
    const std::shared_ptr<ChildProcess> child = std::move(*spawned);
    if (started) started(child);

    const std::string late = "espeak-ng --voices did not end within " + std::to_string(ceil<seconds>(bound).count()) + " s";
    auto output = child->read_stdout(bound, kVoiceListingLimit);
    std::optional<int> status;
    if (output) status = child->wait_for(std::max(milliseconds(0), ceil<milliseconds>(deadline - steady_clock::now())));
    if (!status) {
        end_child(*child, kSpeechProgramBound);
        if (output || output.error().message() == kChildTimedOut) return {{}, false, late};
        if (output.error().message() == kChildPrintedTooMuch)
            return {{}, false, "espeak-ng --voices printed more than " + std::to_string(kVoiceListingLimit >> 20) + " MiB"};
        return {{}, false, "espeak-ng --voices could not be read: " + output.error().text()};
    }
    VoiceListing listing{parse_voice_output(espeak_voice_lines(to_valid_utf8(*output))), *status == 0, {}};
    if (!listing.complete) listing.failure = "espeak-ng --voices " + describe_exit(*status);
    return listing;
}

std::optional<ListedVoices> VoiceList::get(ProcessLauncher& launcher, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (kept_.voices) return kept_;
        if (!running_) break;
        const std::shared_ptr<Run> run = running_;
        if (!run->ended) {
            changed_.wait(lock, [&] { return run->done; });
            if (run->ended) return std::nullopt;
            return run->listed;
        }
        // A listing already ended is not joined: once it is gone, this call lists anew.
        changed_.wait(lock, [&] { return running_ != run; });
    }
    const auto run = std::make_shared<Run>();
    running_ = run;
    lock.unlock();

    ListedVoices listed;
    bool complete = false;
    try {
        VoiceListing listing = query_installed_voices(launcher, bound, [this, run](const std::shared_ptr<ChildProcess>& process) {
            std::lock_guard guard(mutex_);
            run->process = process;
            if (run->ended) process->terminate();
        });
        complete = listing.complete;
        listed = {std::make_shared<const std::vector<VoiceEntry>>(std::move(listing.voices)), std::move(listing.failure)};
    } catch (const std::exception& e) {
        listed = {nullptr, std::string("the listing failed: ") + e.what()};  // no voice, and not kept
    } catch (...) {
        listed = {nullptr, "the listing failed"};
    }

    lock.lock();
    run->done = true;
    run->process.reset();
    run->listed = listed;
    if (complete && !run->ended) kept_ = listed;
    running_.reset();
    changed_.notify_all();
    if (run->ended) return std::nullopt;
    return listed;
}

void VoiceList::end_listing() {
    std::lock_guard lock(mutex_);
    if (!running_ || running_->done) return;
    running_->ended = true;
    if (running_->process) running_->process->terminate();
}

VoiceList& installed_voices() {
    static VoiceList voices;
    return voices;
}

}  // namespace quorvel
