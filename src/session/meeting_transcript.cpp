#include "session/meeting_transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "context/languages.hpp"
#include "context/state.hpp"
#include "common/os_error.hpp"
#include "platform/file_names.hpp"
#include "translate/text.hpp"
#include "translate/translation.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {
namespace {

constexpr std::array<const char*, 7> kWeekdays{"Sunday", "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};

std::string two_digits(long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%02lld", value);
    return text;
}

// The English name of a language of the table; any other code unchanged.
std::string language_name_or_code(const std::string& code) {
    auto name = language_name(code);
    return name ? std::string(*name) : code;
}

// Writes all of `bytes` through `write`, going on after short writes and
// interruptions; the error number of a failed write, else 0.
int write_all(int fd, std::string_view bytes, WriteCall write = ::write) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The system's error; a full disk or a used-up quota is said to be one.
Error write_error(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT)
        return Error("not enough disk space", Error(os_error_text(error_number)));
    return Error(os_error_text(error_number));
}

// Removes the file at `path` that this process created as `fd`, unless
// something else has taken the name since.
void remove_created_file(const std::filesystem::path& path, int fd) {
    struct stat ours {}, named {};
    if (::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
        ours.st_ino == named.st_ino)
        ::unlink(path.c_str());
}

bool name_taken(const std::filesystem::path& candidate) {
    struct stat info {};
    return ::lstat(candidate.c_str(), &info) == 0;  // an entry that cannot be examined counts as absent
}

// Under the transcript's lock: the kept blocks are tried again after
// kMeetingRetryInterval, on "translate" (where the blocks are written).
// Without the program's states (a test's bare App) nothing is retried.
void schedule_retry(App& app, const SharedMeetingTranscript& shared, MeetingTranscript& transcript) {
    if (transcript.retry_due || transcript.kept() == 0) return;
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return;
    transcript.retry_due = true;
    app.shell().run_on_main_after(kMeetingRetryInterval, [&app, jobs = state->translate_jobs, shared] {
        submit_job<PackCache>(jobs, [&app, shared](PackCache&) { retry_kept_blocks(app, shared); });
    });
}

// "Couldn't save the meeting transcript: <name> lacks N of M blocks: <why>".
std::string lacks(const MeetingTranscript& t, const std::filesystem::path& name) {
    std::string text = "Couldn't save the meeting transcript: " + display_name(name.native()) + " lacks " +
                       std::to_string(t.missing()) + " of " + std::to_string(t.blocks()) + " blocks";
    if (t.last_failure()) text += ": " + t.last_failure()->text();
    return text;
}

// The kept blocks are all written now: the messages about the file are settled.
void tell_blocks_written(App& app, const MeetingTranscript& t) {
    const Json path(t.path().native());
    if (t.ended_completed == true) app.shell().emit("meeting-saved", path);
    else
        app.shell().emit_lasting(
            "notice", Json("The blocks that waited are now written to " + display_name(t.path().filename().native()) + "."),
            path);
}

// The meeting's end, under the transcript's lock: saved, or what the file
// lacks, on the page and (the window may be gone by then) on standard error.
void tell_end(App& app, MeetingTranscript& t, bool blocks_waited) {
    if (t.missing() == 0) {
        if (t.ended_completed == true || blocks_waited) tell_blocks_written(app, t);
        if (t.loss_logged)
            std::fprintf(stderr, "The meeting transcript %s is complete after all.\n", display_name(t.path().native()).c_str());
        t.loss_logged = false;
        return;
    }
    app.shell().emit_lasting("error", Json(lacks(t, t.path().filename())), Json(t.path().native()));
    std::fprintf(stderr, "%s\n", lacks(t, t.path()).c_str());
    t.loss_logged = true;
}

}  // namespace

MeetingTranscript::MeetingTranscript(MeetingTranscript&& other) noexcept
    : retry_due(std::exchange(other.retry_due, false)),
      ended_completed(std::move(other.ended_completed)),
      loss_logged(std::exchange(other.loss_logged, false)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      write_(other.write_),
      kept_(std::move(other.kept_)),
      kept_bytes_(std::exchange(other.kept_bytes_, 0)),
      dropped_(std::exchange(other.dropped_, 0)),
      blocks_(std::exchange(other.blocks_, 0)),
      last_failure_(std::move(other.last_failure_)) {}

MeetingTranscript& MeetingTranscript::operator=(MeetingTranscript&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        write_ = other.write_;
        kept_ = std::move(other.kept_);
        kept_bytes_ = std::exchange(other.kept_bytes_, 0);
        dropped_ = std::exchange(other.dropped_, 0);
        blocks_ = std::exchange(other.blocks_, 0);
        last_failure_ = std::move(other.last_failure_);
        retry_due = std::exchange(other.retry_due, false);
        ended_completed = std::move(other.ended_completed);
        loss_logged = std::exchange(other.loss_logged, false);
    }
    return *this;
}

MeetingTranscript::~MeetingTranscript() = default;

Status MeetingTranscript::append(std::string_view block) {
    if (!fd_.valid()) return Error(os_error_text(EBADF));
    struct stat before {};
    const bool sized = ::fstat(fd_.get(), &before) == 0;
    const int failed = write_all(fd_.get(), block, write_);
    if (failed && sized) {
        // Whatever part of the block landed is cut off again; blocks already there stay as they are.
        while (::ftruncate(fd_.get(), before.st_size) != 0 && errno == EINTR) {
        }
    }
    if (failed) return Error(os_error_text(failed));
    return {};
}

Status MeetingTranscript::write_kept() {
    while (!kept_.empty()) {
        Status written = append(kept_.front());
        if (!written) {
            last_failure_ = written.error();
            return written;
        }
        kept_bytes_ -= kept_.front().size();
        kept_.pop_front();
    }
    return {};
}

Status MeetingTranscript::add_block(std::string block) {
    ++blocks_;
    Status written = write_kept();
    if (written) {
        written = append(block);
        if (written) return {};
        last_failure_ = written.error();
    }
    // Kept to be written after the ones before it; beyond the bound it is lost.
    if (block.size() <= kMeetingKeptBytes - kept_bytes_) {
        kept_bytes_ += block.size();
        kept_.push_back(std::move(block));
    } else {
        ++dropped_;
    }
    return written;
}

std::string meeting_file_stem(const std::tm& local) {
    return "Meeting " + std::to_string(local.tm_year + 1900) + "-" + two_digits(local.tm_mon + 1) + "-" +
           two_digits(local.tm_mday) + " " + two_digits(local.tm_hour) + "." + two_digits(local.tm_min);
}

std::string meeting_title_time(const std::tm& local) {
    const char* weekday = local.tm_wday >= 0 && local.tm_wday < 7 ? kWeekdays[static_cast<std::size_t>(local.tm_wday)] : "?";
    const char* month = local.tm_mon >= 0 && local.tm_mon < 12 ? kMonths[static_cast<std::size_t>(local.tm_mon)] : "?";
    return std::string(weekday) + " " + std::to_string(local.tm_mday) + " " + month + " " +
           std::to_string(local.tm_year + 1900) + ", " + two_digits(local.tm_hour) + ":" + two_digits(local.tm_min);
}

std::string meeting_time_stamp(float start) {
    std::uint64_t s = 0;
    if (std::isnan(start) || start <= 0.0f) s = 0;
    else if (static_cast<double>(start) >= 18446744073709551616.0) s = std::numeric_limits<std::uint64_t>::max();
    else s = static_cast<std::uint64_t>(start);  // the fraction dropped
    std::string hours = std::to_string(s / 3600);
    if (hours.size() < 2) hours.insert(0, "0");
    return hours + ":" + two_digits(static_cast<long long>((s / 60) % 60)) + ":" +
           two_digits(static_cast<long long>(s % 60));
}

Result<MeetingTranscript> open_meeting_transcript(Clock& clock, const std::filesystem::path& folder,
                                                  const std::optional<std::string>& from, const std::string& to,
                                                  WriteCall write) {
    const std::tm local = clock.local_time();

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error("couldn't create " + display_name(folder.native()), write_error(ec.value()));

    const std::string stem = meeting_file_stem(local);
    std::filesystem::path candidate = folder / (stem + ".md");
    for (unsigned long long n = 2; name_taken(candidate); ++n)
        candidate = folder / (stem + " (" + std::to_string(n) + ").md");

    // A name taken between the check and now fails instead of being reused.
    UniqueFd created = create_new_file(candidate, O_WRONLY | O_APPEND);
    if (!created.valid()) return Error("couldn't create " + display_name(candidate.native()), write_error(errno));
    const int fd = created.get();
    MeetingTranscript transcript(candidate, std::move(created), write);

    const std::string header = "# Meeting, " + meeting_title_time(local) + "\n\n" +
                               "Transcribed offline by Quorvel Translator. Spoken: " +
                               (from ? language_name_or_code(*from) : std::string("detected automatically")) +
                               ". Translated into: " + language_name_or_code(to) + ".\n\n";
    if (const int failed = write_all(fd, header, write)) {
        // The meeting does not start: it leaves no file behind.
        remove_created_file(candidate, fd);
        return Error("couldn't write its transcript in " + display_name(folder.native()), write_error(failed));
    }
    return transcript;
}

void write_meeting_segment(PackCache& cache, MeetingSegment segment) {
    TranslationEvent event;
    event.append = true;
    std::optional<std::string> translation;
    if (segment.from == segment.to) {
        event.text = segment.text;
    } else {
        auto translated = translate_with_pack(cache, segment.text, segment.from, segment.to);
        if (translated) {
            event.text = *translated;
            translation = std::move(*translated);
        } else {
            event.error = "Translation failed: " + translated.error().text();
        }
    }
    emit_translation(*segment.app, event);

    std::optional<Error> failed;
    std::filesystem::path path;
    segment.transcript->with([&](MeetingTranscript& transcript) {
        path = transcript.path();
        std::string block = "**[" + meeting_time_stamp(segment.start) + "]** ";
        block += trim_white_space(segment.text);
        block += '\n';
        if (translation) {
            std::string_view trimmed = trim_white_space(*translation);
            if (!trimmed.empty()) {
                block += "> ";
                block += trimmed;
                block += '\n';
            }
        }
        block += '\n';
        const bool blocks_waited = transcript.kept() > 0;
        if (Status written = transcript.add_block(std::move(block)); !written) failed = written.error();
        if (failed) schedule_retry(*segment.app, segment.transcript, transcript);
        else if (blocks_waited && transcript.missing() == 0) tell_blocks_written(*segment.app, transcript);
    });
    // The block is not in the file yet: the message stays until that file is saved after all.
    if (failed)
        segment.app->shell().emit_lasting("error", Json("Couldn't save the meeting transcript: " + failed->text()),
                                          Json(path.native()));
}

void finish_meeting_transcript(App& app, const SharedMeetingTranscript& transcript, bool completed) {
    transcript->with([&](MeetingTranscript& t) {
        t.ended_completed = completed;
        const bool blocks_waited = t.kept() > 0;
        (void)t.write_kept();
        // The window may be gone by now (closing it ends the meeting): a loss
        // stays on record with the file's whole path.
        tell_end(app, t, blocks_waited);
        schedule_retry(app, transcript, t);
    });
}

void retry_kept_blocks(App& app, const SharedMeetingTranscript& transcript) {
    transcript->with([&](MeetingTranscript& t) {
        t.retry_due = false;
        if (t.kept() == 0) return;  // written meanwhile, before a later block
        (void)t.write_kept();
        if (t.kept() > 0) return schedule_retry(app, transcript, t);
        if (t.ended_completed) tell_end(app, t, true);
        else if (t.missing() == 0) tell_blocks_written(app, t);
    });
}

void queue_meeting_segment(const JobSender<PackCache>& translate_jobs, MeetingSegment segment) {
    PackJob job = translation_job_for(translate_jobs, segment.text, segment.from, segment.to);
    job.body = [segment = std::move(segment)](PackCache& cache) mutable { write_meeting_segment(cache, std::move(segment)); };
    translate_jobs.submit(std::move(job));
}

std::string meeting_loss(const std::filesystem::path& path) {
    return "the last words of the meeting and the blocks not yet written to " + display_name(path.native());
}

void queue_meeting_finish(App& app, const JobSender<PackCache>& translate_jobs, SharedMeetingTranscript transcript,
                          bool completed) {
    // The end of the program waits for this job; jobs run in queue order,
    // so by then every block queued before it is written.
    const std::string file = transcript->with([](MeetingTranscript& t) { return display_name(t.path().native()); });
    std::shared_ptr<AppState> state = app.app_state();
    auto unfinished = state ? state->work_to_finish->begin("the blocks not yet written to " + file) : WorkToFinish::Token();
    submit_job<PackCache>(translate_jobs, [&app, transcript = std::move(transcript), completed,
                                           unfinished = std::move(unfinished)](PackCache&) {
        finish_meeting_transcript(app, transcript, completed);
    });
}

}  // namespace quorvel
