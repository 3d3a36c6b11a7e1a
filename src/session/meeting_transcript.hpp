#pragma once
// The Markdown transcript of a meeting: one new file per meeting in the
// transcript folder, a header with the start time and the languages, and one
// time-stamped block per segment of speech with its translation. Segments are
// translated and appended by jobs on the "translate" worker.

#include <unistd.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "context/app.hpp"
#include "common/error.hpp"
#include "common/locked.hpp"
#include "translate/pack_cache.hpp"
#include "worker/worker.hpp"

namespace quorvel {

// An open transcript: its path and the file, open for appending only. The
// file is closed when the transcript is destroyed. Move-only.
class MeetingTranscript {
public:
    MeetingTranscript() = default;
    MeetingTranscript(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    MeetingTranscript(MeetingTranscript&& other) noexcept;
    MeetingTranscript& operator=(MeetingTranscript&& other) noexcept;
    ~MeetingTranscript();

    const std::filesystem::path& path() const { return path_; }

    // Appends `block` whole. A failed write leaves the file as it was before
    // the call (a partly written block is cut off again) and returns the
    // system's error.
    Status append(std::string_view block);

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The transcript as the session, its segment jobs and its saved job share it.
using SharedMeetingTranscript = std::shared_ptr<Locked<MeetingTranscript>>;

// The system's write(2), or a test's stand-in for it.
using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t count);

// Creates `folder` (with its parents) and a new file in it named after the
// local time of `clock` ("Meeting 2026-03-05 14.07.md", then " (2)", " (3)"…
// while the name is taken), and writes the header through `write`. `from`
// absent: the spoken language is "detected automatically". When the header
// cannot be written, the file is removed again and the error is the system's,
// preceded by "not enough disk space" when the disk is full.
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
// transcript's lock; a failed append sends "error" with
// "Couldn't save the meeting transcript: <cause>".
void write_meeting_segment(PackCache& cache, MeetingSegment segment);

// On "translate": sends "meeting-saved" with the transcript's path.
void emit_meeting_saved(App& app, const SharedMeetingTranscript& transcript);

// Queue the two jobs on the "translate" worker without waiting.
void queue_meeting_segment(const JobSender<PackCache>& translate_jobs, MeetingSegment segment);
void queue_meeting_saved(App& app, const JobSender<PackCache>& translate_jobs, SharedMeetingTranscript transcript);

}  // namespace quorvel
