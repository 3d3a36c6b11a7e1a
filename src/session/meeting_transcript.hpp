#pragma once
// The Markdown transcript of a meeting: one new file per meeting in the
// transcript folder, a header with the start time and the languages, and one
// time-stamped block per segment of speech with its translation. Segments are
// translated and appended by jobs on the "translate" worker.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "context/app.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/locked.hpp"
#include "translate/pack_cache.hpp"
#include "worker/worker.hpp"

namespace quorvel {

// The system's write(2), or a test's stand-in for it.
using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t count);

// The most text of blocks that could not be written a transcript keeps for
// later writes; a block that would go beyond it is dropped and stays missing.
inline constexpr std::size_t kMeetingKeptBytes = 4u << 20;

// How often blocks kept after a failed write are tried again, during the
// meeting and after its end, until they are in the file: room made on the
// disk brings them there without another block or meeting.
inline constexpr std::chrono::seconds kMeetingRetryInterval{5};

// An open transcript: its path and the file, open for appending only, with
// the blocks that could not be written yet. The file is closed when the
// transcript is destroyed. Move-only.
class MeetingTranscript {
public:
    MeetingTranscript() = default;
    MeetingTranscript(std::filesystem::path path, UniqueFd fd, WriteCall write = ::write)
        : path_(std::move(path)), fd_(std::move(fd)), write_(write) {}
    MeetingTranscript(MeetingTranscript&& other) noexcept;
    MeetingTranscript& operator=(MeetingTranscript&& other) noexcept;
    ~MeetingTranscript();

    const std::filesystem::path& path() const { return path_; }

    // Appends `block` whole. A failed write leaves the file as it was before
    // the call (a partly written block is cut off again) and returns the
    // system's error.
    Status append(std::string_view block);

    // Writes the blocks kept from earlier failures, in order, then `block`.
    // The first write that fails ends the call with its error: that block and
    // every one after it are kept for the next call (within kMeetingKeptBytes;
    // a block beyond that is dropped).
    Status add_block(std::string block);

    // Writes the kept blocks once more; the error of the first that fails.
    Status write_kept();

    // The blocks given to add_block, how many of them are not in the file and
    // how many of those are kept to be written.
    std::size_t blocks() const { return blocks_; }
    std::size_t missing() const { return kept_.size() + dropped_; }
    std::size_t kept() const { return kept_.size(); }

    // What the meeting's jobs note on the transcript: whether a retry of the
    // kept blocks is due, how the meeting ended (absent while it runs), and
    // whether its end put a loss on record on standard error.
    bool retry_due = false;
    std::optional<bool> ended_completed;
    bool loss_logged = false;
    // The error of the latest write that failed.
    const std::optional<Error>& last_failure() const { return last_failure_; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    WriteCall write_ = ::write;
    std::deque<std::string> kept_;  // oldest first
    std::size_t kept_bytes_ = 0;
    std::size_t dropped_ = 0;
    std::size_t blocks_ = 0;
    std::optional<Error> last_failure_;
};

// The transcript as the session, its segment jobs and its saved job share it.
using SharedMeetingTranscript = std::shared_ptr<Locked<MeetingTranscript>>;

// Creates `folder` (with its parents) and a new file in it named after the
// local time of `clock` ("Meeting 2026-03-05 14.07.md", then " (2)", " (3)"…
// while the name is taken), and writes the header through `write`. `from`
// absent: the spoken language is "detected automatically". When the header
// cannot be written, the file is removed again and the error names the folder
// and gives the system's error, preceded by "not enough disk space" when the
// disk is full. The blocks are written through `write` too.
Result<MeetingTranscript> open_meeting_transcript(Clock& clock, const std::filesystem::path& folder,
                                                  const std::optional<std::string>& from, const std::string& to,
                                                  WriteCall write = ::write);

// "Meeting 2026-03-05 14.07" and "Thursday 5 March 2026, 14:07" for that time.
std::string meeting_file_stem(const std::tm& local);
std::string meeting_title_time(const std::tm& local);

// "HH:MM:SS" for a start time in seconds (negative or not a number: 0; hours not wrapped).
std::string meeting_time_stamp(float start);

// The job record of write_meeting_segment. The App outlives every job.
struct MeetingSegment {
    App* app;
    std::string from;  // the spoken language
    std::string to;
    std::string text;  // the completed sentences
    SharedMeetingTranscript transcript;
    float start = 0;  // seconds into the meeting of the segment's first word
};

// On "translate": translates the segment (unless `from` equals `to`), sends
// "translation" with `append` true, then appends the block under the
// transcript's lock (after the blocks kept from earlier failures); a failed
// write sends "error" with "Couldn't save the meeting transcript: <cause>", as
// a lasting message about the transcript's path, and the kept blocks are
// tried again every kMeetingRetryInterval. Once the blocks kept are all
// written, a "notice" about the transcript's path says so (it settles the
// lasting messages about it).
void write_meeting_segment(PackCache& cache, MeetingSegment segment);

// On "translate", once a meeting has ended: writes the kept blocks once more.
// With every block in the file, a meeting that `completed` sends
// "meeting-saved" with the transcript's path (one that failed, the notice
// above where blocks had waited); with blocks still missing, any meeting
// sends "error" naming the file, how many are missing and why, as a lasting
// message about the transcript's path, and writes the same on standard error
// with the file's whole path. Kept blocks are still tried again, and once they
// are in the file the meeting's end is told anew (and on standard error).
void finish_meeting_transcript(App& app, const SharedMeetingTranscript& transcript, bool completed);

// On "translate": one retry of the kept blocks, as the retries run it.
void retry_kept_blocks(App& app, const SharedMeetingTranscript& transcript);

// What the end of the program cuts off when it comes before a meeting's end
// is written: the transcript named by its whole path.
std::string meeting_loss(const std::filesystem::path& path);

// Queue the two jobs on the "translate" worker without waiting; the end of
// the program waits for the last.
void queue_meeting_segment(const JobSender<PackCache>& translate_jobs, MeetingSegment segment);
void queue_meeting_finish(App& app, const JobSender<PackCache>& translate_jobs, SharedMeetingTranscript transcript,
                          bool completed);

}  // namespace quorvel
