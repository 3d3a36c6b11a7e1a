#pragma once
// Transcribing a WAV file: the command checks the language codes and starts a
// thread; the thread reads the file as 16 kHz mono and hands it to the "stt"
// worker as one job, which recognises it in windows of at most 30 seconds.
// The result goes through the transcript step; the thread always ends with
// "session-ended", after "error" when something failed. Once the program is
// closing (AppState::closing), the job starts no further window.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "speech/engine_binding.hpp"

namespace quorvel {

inline constexpr std::size_t kWindowSamples = 480'000;  // 30 s at 16 kHz
inline constexpr std::size_t kLeastAdvance = 16'000;    // 1 s
// The failure of a transcription stopped because the program is closing.
inline constexpr const char* kClosing = "the file transcription was stopped: the program is closing";

// The transcribe_file command: checks `to`, then `from`, starts the
// transcription thread and returns without waiting for it.
Status transcribe_file(App& app, std::string path, std::optional<std::string> from, std::string to);

// The body of the transcription thread; reports through events only.
void transcribe_file_thread(App& app, JobSender<SpeechEngine> stt_jobs, JobSender<PackCache> translate_jobs,
                            std::string path, std::string to, std::optional<std::string> from);

// The whole file as 16 kHz mono samples. Opening or header failures read
// "could not open <path>: <cause>"; later failures are the reader's or the
// resampler's own.
Result<std::vector<float>> read_speech_file(const std::string& path);

// Runs on "stt": recognises `samples` window by window. A window followed by
// more audio whose words number two or more keeps all but its last word, and
// the next window starts at that word (at least 1 s, at most one window
// further on); the language first reported is the hint of later windows
// unless `from` is given. Any window's failure is the job's failure. Once
// `stop` is set, no further window starts: the job fails with kClosing.
Result<Transcript> transcribe_in_windows(SpeechEngine& engine, std::span<const float> samples,
                                         const std::optional<std::string>& from,
                                         const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel
