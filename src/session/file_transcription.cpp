#include "session/file_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "context/languages.hpp"
#include "audio/resample.hpp"
#include "session/transcript_step.hpp"
#include "speech/speech_stream.hpp"
#include "audio/wav_reader.hpp"
#include "common/os_error.hpp"
#include "platform/file_names.hpp"
#include "translate/text.hpp"

namespace quorvel {
namespace {

// The sample at which the dropped last word starts: `start` × 16,000 in
// 32-bit floats, truncated; negative or NaN gives 0, too large the largest value.
std::uint64_t word_offset(float start) {
    float product = start * 16'000.0f;
    if (!(product > 0.0f)) return 0;
    if (product >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

std::string join_words_but_last(const std::vector<Word>& words) {
    std::string text;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += trim_white_space(words[i].word);
    }
    return text;
}

// A tenth of a second, looked at by steps of a hundredth, for a window's pause.
constexpr std::size_t kQuietSpan = 1'600;
constexpr std::size_t kQuietStep = 160;
// A word that ends this long before its window's end was not cut by it.
constexpr std::uint64_t kWordGap = 1'600;

// Where the window of `samples` from `start` ends under `plan`.
std::size_t window_end(std::span<const float> samples, std::size_t start, const WindowPlan& plan) {
    const std::size_t n = samples.size();
    if (n - start <= plan.length) return n;
    const std::size_t full = start + plan.length;
    const std::size_t search = std::min(plan.pause_search, plan.length - kLeastAdvance);
    if (search < kQuietSpan) return full;
    // The energy of each tenth of a second that ends within the search, by hundredths.
    const std::size_t from = full - search;
    std::vector<double> sums(search + 1, 0.0);
    for (std::size_t i = 0; i < search; ++i) sums[i + 1] = sums[i] + double(samples[from + i]) * double(samples[from + i]);
    std::vector<double> energy;
    for (std::size_t end = kQuietSpan; end <= search; end += kQuietStep) energy.push_back(sums[end] - sums[end - kQuietSpan]);
    // The longest run of tenths no louder than twice the quietest one (or
    // than -70 dBFS): its middle ends the window.
    const double least = *std::min_element(energy.begin(), energy.end());
    const double quiet = 2 * least + double(kQuietSpan) * 1e-7;
    std::size_t best_first = 0, best_count = 0;
    for (std::size_t k = 0; k < energy.size();) {
        if (!(energy[k] <= quiet)) {  // louder, or no number
            ++k;
            continue;
        }
        std::size_t count = 0;
        while (k + count < energy.size() && energy[k + count] <= quiet) ++count;
        if (count > best_count) best_first = k, best_count = count;
        k += count;
    }
    if (best_count == 0) return full;  // no number to compare (a float file's NaN)
    const std::size_t begin = best_first * kQuietStep;                                  // of the run's first tenth
    const std::size_t end = (best_first + best_count - 1) * kQuietStep + kQuietSpan;  // of its last
    return from + (begin + end) / 2;
}

}  // namespace

Status transcribe_file(App& app, std::string path, std::optional<std::string> from, std::string to) {
    if (Status known = check_language(to); !known) return known;
    if (from && !is_supported_speech_language(*from)) return Error("'" + *from + "' can't be spoken, only translated into");
    auto state = app.app_state();
    if (!state) return Error("state not managed for command `transcribe_file`");
    try {
        std::thread(transcribe_file_thread, std::ref(app), state->stt_jobs, state->translate_jobs, std::move(path),
                    std::move(to), std::move(from))
            .detach();
    } catch (const std::system_error& e) {
        return Error(os_error_text(e.code().value()));
    }
    return {};
}

void stop_file_transcriptions(App& app) {
    if (std::shared_ptr<AppState> state = app.app_state()) state->file_transcriptions_stopped->store(true);
}

void transcribe_file_thread(App& app, JobSender<SpeechEngine> stt_jobs, JobSender<PackCache> translate_jobs,
                            std::string path, std::string to, std::optional<std::string> from) {
    try {
        Status outcome = [&]() -> Status {
            std::shared_ptr<AppState> state = app.app_state();
            std::shared_ptr<const std::atomic<bool>> stopped = state ? state->file_transcriptions_stopped : nullptr;
            std::shared_ptr<TurnQueue> stream_turns = state ? state->stream_turns : nullptr;
            auto is_stopped = [&] { return stopped && stopped->load(); };
            if (is_stopped()) return Error(kClosing);
            auto samples = read_speech_file(path);
            if (!samples) return samples.error();
            FileWindows windows(*samples, from, kFileWindows);
            while (!windows.done()) {
                // A dictation or a Live or Meeting recording goes first; a job
                // queued meanwhile (a recording's clip) is ahead of this one.
                wait_until_no_stream(stream_turns);
                if (is_stopped()) return Error(kClosing);
                // The job runs or is dropped before run_job returns: `windows` outlives it.
                Status recognised = run_job(stt_jobs, [&windows](SpeechEngine& engine) { return windows.next(engine); });
                if (!recognised) return recognised.error();
            }
            Transcript transcript = windows.transcript();
            std::vector<float>().swap(*samples);  // not held while the translation is queued
            finish_transcript(app, translate_jobs, std::move(transcript), from, to);
            return {};
        }();
        if (!outcome) emit_error(app, outcome.error().text());
    } catch (const std::exception& e) {
        emit_error(app, e.what());
    } catch (...) {
        emit_error(app, "the file transcription failed");
    }
    app.shell().emit("session-ended", nullptr);
}

Result<std::vector<float>> read_speech_file(const std::string& path) {
    auto reader = WavReader::open(path);
    if (!reader) return Error("could not open " + display_name(path), reader.error());
    auto samples = reader->read_samples();
    if (!samples) return samples.error();
    std::vector<float> mono = mix_to_mono(std::move(*samples), reader->layout().channels);
    return resample_to_16k(mono, reader->layout().sample_rate);
}

FileWindows::FileWindows(std::span<const float> samples, std::optional<std::string> from, WindowPlan plan)
    : samples_(samples), from_(std::move(from)), plan_(plan) {
    plan_.length = std::clamp<std::size_t>(plan_.length, kLeastAdvance, kWindowSamples);
}

Status FileWindows::next(SpeechEngine& engine) {
    const std::size_t n = samples_.size();
    if (start_ >= n) return {};
    const std::size_t end = window_end(samples_, start_, plan_);
    const bool more_follows = end < n;
    std::optional<std::string> hint = from_;
    if (!hint && !pinned_language_.empty()) hint = pinned_language_;

    auto window = transcribe_utterance(engine, samples_.subspan(start_, end - start_), hint, more_follows);
    if (!window) return window.error();
    if (pinned_language_.empty()) {
        pinned_language_ = window->language;
        ttft_ms_ = window->ttft_ms;
    }
    const bool ended_in_a_pause = plan_.pause_search > 0 && !window->words.empty() &&
                                  word_offset(window->words.back().end) <= (end - start_) - kWordGap;
    if (more_follows && window->words.size() >= 2 && !ended_in_a_pause) {
        kept_texts_.push_back(join_words_but_last(window->words));
        start_ += std::clamp<std::uint64_t>(word_offset(window->words.back().start), kLeastAdvance, plan_.length);
    } else {
        kept_texts_.push_back(std::move(window->text));
        start_ = end;
    }
    return {};
}

Transcript FileWindows::transcript() const {
    std::string text;
    for (const std::string& kept : kept_texts_) {
        if (trim_white_space(kept).empty()) continue;
        if (!text.empty()) text += ' ';
        text += kept;
    }
    return Transcript{std::move(text), pinned_language_, ttft_ms_, {}};
}

Result<Transcript> transcribe_in_windows(SpeechEngine& engine, std::span<const float> samples,
                                         const std::optional<std::string>& from, WindowPlan plan) {
    FileWindows windows(samples, from, plan);
    while (!windows.done())
        if (Status recognised = windows.next(engine); !recognised) return recognised.error();
    return windows.transcript();
}

}  // namespace quorvel
