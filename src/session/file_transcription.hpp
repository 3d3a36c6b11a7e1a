#pragma once
// Transcribing a WAV file: the command checks the language codes and starts a
// thread; the thread reads the file as 16 kHz mono and hands it to the "stt"
// worker window by window, each window a job of its own, queued only while
// no dictation or Live or Meeting recording uses the engine's stream: those,
// and jobs queued during a window, go first and wait for one window at most. Once file transcriptions are stopped (the
// program is closing), none starts another window. The result goes through
// the transcript step; the thread always ends with "session-ended", after
// "error" when something failed.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "speech/engine_binding.hpp"

namespace quorvel {

inline constexpr std::size_t kWindowSamples = 480'000;  // 30 s at 16 kHz: the most one engine call takes
inline constexpr std::size_t kLeastAdvance = 16'000;    // 1 s
// The failure of a transcription stopped because the program is closing.
inline constexpr const char* kClosing = "the file transcription was stopped: the program is closing";

// How a file is cut into windows for the engine.
struct WindowPlan {
    std::size_t length = kWindowSamples;  // the most samples of a window, 1 s to 30 s
    // A window followed by more audio ends in the middle of the longest quiet
    // stretch among its last `pause_search` samples (0: at its full length),
    // so that it ends between words; a window so cut whose last word ends a
    // tenth of a second or more before its end keeps all its words, and the
    // next starts where it ended.
    std::size_t pause_search = 0;
};

// A file's windows: 8 s at most, each ending in a pause of its last 3 s. No
// window holds the engine for long (3.6 s of processor time at the most with
// the general English model, against 12.8 to 18.8 s for 30 s windows), so
// that a dictation's steps and the end of the program wait for little, and
// fewer words are wrong than with 30 s windows (38.6 % against 42.6 %;
// bench/session/file_windows_bench).
inline constexpr WindowPlan kFileWindows{128'000, 48'000};

// The transcribe_file command: checks `to`, then `from`, starts the
// transcription thread and returns without waiting for it.
Status transcribe_file(App& app, std::string path, std::optional<std::string> from, std::string to);

// From now on no file transcription starts another window, and those started
// later do not start one: each ends with kClosing once its window under way,
// if any, has been recognised. For the end of the program: a result no window
// would show gives the engine to the work that finishes.
void stop_file_transcriptions(App& app);

// The body of the transcription thread; reports through events only.
void transcribe_file_thread(App& app, JobSender<SpeechEngine> stt_jobs, JobSender<PackCache> translate_jobs,
                            std::string path, std::string to, std::optional<std::string> from);

// The whole file as 16 kHz mono samples. Opening or header failures read
// "could not open <path>: <cause>"; later failures are the reader's or the
// resampler's own.
Result<std::vector<float>> read_speech_file(const std::string& path);

// The windows of one file's samples, cut as `plan` says, recognised one
// engine call at a time. A window followed by more audio whose words number
// two or more keeps all but its last word (unless it ended in a pause, see
// WindowPlan), and the next window starts at that word (at least 1 s, at
// most the plan's length further on); the language first reported is
// the hint of later windows unless `from` is given. `samples` must outlive it.
class FileWindows {
public:
    FileWindows(std::span<const float> samples, std::optional<std::string> from, WindowPlan plan = {});

    bool done() const { return start_ >= samples_.size(); }
    // Recognises the next window (on "stt"). Its failure is the file's.
    Status next(SpeechEngine& engine);
    // The kept texts of all windows, blank ones left out, joined with one space.
    Transcript transcript() const;

private:
    std::span<const float> samples_;
    std::optional<std::string> from_;
    WindowPlan plan_;
    std::size_t start_ = 0;
    std::vector<std::string> kept_texts_;
    std::string pinned_language_;
    float ttft_ms_ = 0.0f;
};

// All of `samples`' windows in one go (the windows of FileWindows); any
// window's failure is the job's failure.
Result<Transcript> transcribe_in_windows(SpeechEngine& engine, std::span<const float> samples,
                                         const std::optional<std::string>& from, WindowPlan plan = {});

}  // namespace quorvel
