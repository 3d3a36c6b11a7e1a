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

void transcribe_file_thread(App& app, JobSender<SpeechEngine> stt_jobs, JobSender<PackCache> translate_jobs,
                            std::string path, std::string to, std::optional<std::string> from) {
    try {
        Status outcome = [&]() -> Status {
            auto samples = read_speech_file(path);
            if (!samples) return samples.error();
            std::shared_ptr<AppState> state = app.app_state();
            std::shared_ptr<const std::atomic<bool>> closing = state ? state->closing : nullptr;
            auto transcript = run_job(stt_jobs, [samples = std::move(*samples), from,
                                                 closing = std::move(closing)](SpeechEngine& engine) mutable {
                auto result = transcribe_in_windows(engine, samples, from, closing.get());
                std::vector<float>().swap(samples);  // not held while the reply waits
                return result;
            });
            if (!transcript) return transcript.error();
            finish_transcript(app, translate_jobs, std::move(*transcript), from, to);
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

Result<Transcript> transcribe_in_windows(SpeechEngine& engine, std::span<const float> samples,
                                         const std::optional<std::string>& from, const std::atomic<bool>* stop) {
    const std::uint64_t n = samples.size();
    std::uint64_t window_start = 0;
    std::vector<std::string> kept_texts;
    std::string pinned_language;
    float ttft_ms = 0.0f;

    while (window_start < n) {
        if (stop && stop->load()) return Error(kClosing);
        const std::uint64_t window_end = std::min<std::uint64_t>(window_start + kWindowSamples, n);
        const bool more_follows = n > window_start + kWindowSamples;
        std::optional<std::string> hint = from;
        if (!hint && !pinned_language.empty()) hint = pinned_language;

        auto window = transcribe_utterance(engine, samples.subspan(window_start, window_end - window_start), hint,
                                           more_follows);
        if (!window) return window.error();
        if (pinned_language.empty()) {
            pinned_language = window->language;
            ttft_ms = window->ttft_ms;
        }
        if (more_follows && window->words.size() >= 2) {
            kept_texts.push_back(join_words_but_last(window->words));
            window_start += std::clamp<std::uint64_t>(word_offset(window->words.back().start), kLeastAdvance,
                                                      kWindowSamples);
        } else {
            kept_texts.push_back(std::move(window->text));
            window_start = window_end;
        }
    }

    std::string text;
    for (const std::string& kept : kept_texts) {
        if (trim_white_space(kept).empty()) continue;
        if (!text.empty()) text += ' ';
        text += kept;
    }
    return Transcript{std::move(text), std::move(pinned_language), ttft_ms, {}};
}

}  // namespace quorvel
