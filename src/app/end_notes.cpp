/*
 * Carries messages from one run to the next: one function appends each note to a file as a JSON
 * string on its own line, the other reads the file back, deletes it and returns the notes that
 * parse. A newline inside a note is escaped by the JSON text, so the reader can cut at each line
 * end.
 */
#include "app/end_notes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"

namespace quorvel {

Status save_end_notes(const std::filesystem::path& data_dir, const std::vector<std::string>& notes) {
    if (notes.empty()) return {};
    std::string lines;
    for (const std::string& note : notes) lines += json_text_with_byte_escapes(Json(note)) + "\n";
    std::error_code made;
    std::filesystem::create_directories(data_dir, made);
    // Not through a link, and without waiting for a FIFO's reader.
    UniqueFd fd(::open((data_dir / kEndNotesFile).c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0) return Error(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error(os_error_text(errno));
    // Checked on the open descriptor, not on the path, so the file examined is the file written.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) return Error(os_error_text(EINVAL));
    std::string_view rest = lines;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        // A short write leaves its tail in `rest` for the next turn; EINTR matches neither branch
        // and tries again.
        if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR) return Error(os_error_text(errno));
    }
    return {};
}

std::vector<std::string> take_end_notes(const std::filesystem::path& data_dir) {
    constexpr std::size_t kLargestNotes = 64 * 1024;
    const std::filesystem::path path = data_dir / kEndNotesFile;
    // The file goes even when this read fails, so such notes are not tried again.
    auto text = read_whole_file(path, kLargestNotes);
    ::unlink(path.c_str());
    std::vector<std::string> notes;
    if (!text) return notes;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // Without a final newline `end` is npos, and the whole rest is taken.
        auto note = parse_json_strict_with_byte_escapes(rest.substr(0, end));
        if (note && note->is_string()) notes.push_back(note->get<std::string>());
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return notes;
}

}  // namespace quorvel
