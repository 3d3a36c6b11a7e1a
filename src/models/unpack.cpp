#include "models/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/os_error.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlockSize = 65536;

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ArchiveDeleter>;

Error reader_failure(archive* reader) {
    const char* text = archive_error_string(reader);
    std::string message = text ? text : "";
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return Error(message.empty() ? "the archive cannot be read" : message);
}

Error system_failure(int error_number) { return Error(os_error_text(error_number)); }

// Read before each entry, each block written and the folder's move into place.
class Cancel {
public:
    explicit Cancel(const std::atomic<bool>* flag) : flag_(flag) {}
    bool requested() const { return flag_ && flag_->load(std::memory_order_relaxed); }

private:
    const std::atomic<bool>* flag_;
};

Error entry_failure(std::string_view name, std::string_view what) {
    return Error("archive entry '" + std::string(name) + "' " + std::string(what));
}

// The entry's name as a path inside the target folder: no absolute names, no
// "..", empty and "." components dropped. Empty for the folder itself.
Result<fs::path> entry_path(std::string_view name) {
    if (name.starts_with('/')) return entry_failure(name, "has an absolute name");
    fs::path path;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") return entry_failure(name, "leads outside the folder");
        if (!part.empty() && part != ".") path /= std::string(part);
        start = end + 1;
    }
    return path;
}

Status make_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return system_failure(ec.value());
    return {};
}

// While it lives, this thread's character type is UTF-8 (the rest of its
// locale unchanged). libarchive hands out a ZIP entry's UTF-8 name converted to
// the current locale's character set; under the "C" locale a name that is not
// ASCII would come out as none at all.
class Utf8NamesOnThisThread {
public:
    Utf8NamesOnThisThread() {
        const locale_t base = ::duplocale(::uselocale(nullptr));
        if (base == nullptr) return;
        utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (utf8_ == nullptr) {
            ::freelocale(base);
            return;
        }
        previous_ = ::uselocale(utf8_);
    }
    ~Utf8NamesOnThisThread() {
        if (utf8_ == nullptr) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
    Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

private:
    locale_t utf8_ = nullptr;
    locale_t previous_ = nullptr;
};

// A reader of the ZIP file `fd`, from its first byte.
Result<Reader> open_reader(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return system_failure(errno);
    Reader reader(archive_read_new());
    if (!reader) return Error("could not create the archive reader");
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_fd(reader.get(), fd, kBlockSize) != ARCHIVE_OK) return reader_failure(reader.get());
    return reader;
}

Result<std::string_view> entry_name(archive_entry* entry) {
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    if (!raw || !*raw) return Error("archive entry without a name");
    return std::string_view(raw);
}

// The sum of the sizes the files of the archive declare, read from the entry
// headers alone (the reader skips their data).
Result<std::uint64_t> declared_total(int fd) {
    auto reader = open_reader(fd);
    if (!reader) return reader.error();
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int read = archive_read_next_header(reader->get(), &entry);
        if (read == ARCHIVE_EOF) return total;
        if (read < ARCHIVE_WARN) return reader_failure(reader->get());
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) {
            auto name = entry_name(entry);
            if (!name) return name.error();
            return entry_failure(*name, "does not declare its size");
        }
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
    }
}

// Writes the current entry's data to a new file; an existing name is refused.
// `budget` is what the archive may still write in all; it shrinks by what is written.
Status write_entry(archive* reader, archive_entry* entry, std::string_view name, const fs::path& file,
                   std::uint64_t& budget, std::vector<char>& buffer, const Cancel& cancel) {
    if (Status made = make_folders(file.parent_path()); !made) return made;
    UniqueFd fd = create_new_file(file);
    if (!fd.valid()) {
        if (errno == EEXIST) return entry_failure(name, "appears twice");
        return system_failure(errno);
    }
    const bool sized = archive_entry_size_is_set(entry) != 0;
    const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
    std::uint64_t written = 0;
    Status outcome;
    for (;;) {
        if (cancel.requested()) {
            outcome = Error("cancelled");
            break;
        }
        la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
        if (n < 0) {
            outcome = reader_failure(reader);
            break;
        }
        if (n == 0) break;
        if (sized && written + static_cast<std::uint64_t>(n) > declared) {
            outcome = entry_failure(name, "holds more data than it declares");
            break;
        }
        if (static_cast<std::uint64_t>(n) > budget) {
            outcome = Error("the archive holds more data than it declares");
            break;
        }
        for (la_ssize_t done = 0; done < n && outcome;) {
            ssize_t w = ::write(fd.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) outcome = system_failure(errno);
            else done += w;
        }
        if (!outcome) break;
        written += static_cast<std::uint64_t>(n);
        budget -= static_cast<std::uint64_t>(n);
    }
    if (const int closed = fd.close(); closed != 0 && outcome) outcome = system_failure(closed);
    return outcome;
}

// Our own extraction: regular files and folders only, all inside `target`, at
// most `total` bytes in all.
Status extract(int fd, const fs::path& target, std::uint64_t total, const Cancel& cancel) {
    auto opened = open_reader(fd);
    if (!opened) return opened.error();
    archive* reader = opened->get();

    std::vector<char> buffer(kBlockSize);
    std::uint64_t budget = total;
    for (;;) {
        if (cancel.requested()) return Error("cancelled");
        archive_entry* entry = nullptr;
        const int read = archive_read_next_header(reader, &entry);
        if (read == ARCHIVE_EOF) return {};
        if (read < ARCHIVE_WARN) return reader_failure(reader);

        auto named = entry_name(entry);
        if (!named) return named.error();
        const std::string_view name = *named;
        auto relative = entry_path(name);
        if (!relative) return relative.error();
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return entry_failure(name, "is a link");

        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                if (Status made = make_folders(target / *relative); !made) return made;
                break;
            case AE_IFREG:
                if (relative->empty()) return entry_failure(name, "is a file without a name");
                if (Status written = write_entry(reader, entry, name, target / *relative, budget, buffer, cancel);
                    !written)
                    return written;
                break;
            default:
                return entry_failure(name, "is neither a file nor a folder");
        }
    }
}

// Measures the archive, checks the limits, then extracts it into `target`.
Status unpack_into(const fs::path& archive_path, const fs::path& target, const UnpackLimits& limits,
                   const Cancel& cancel) {
    // Opened here so that a FIFO or a device in the archive's place is refused at once.
    auto file = open_regular_file(archive_path);
    if (!file) return file.error();
    const int fd = file->fd.get();
    const Utf8NamesOnThisThread utf8_names;

    auto total = declared_total(fd);
    if (!total) return total.error();
    if (*total > limits.max_total)
        return Error("the archive would unpack to " + std::to_string(*total) + " bytes, more than the " +
                     std::to_string(limits.max_total) + " bytes allowed for it");
    if (limits.check_room)
        if (Status room = limits.check_room(*total); !room) return room;
    return extract(fd, target, *total, cancel);
}

// Creates ".unpack-<pid>-<nanoseconds>" in `parent`, a name no one else uses
// (is_unpack_folder_name knows its form).
Result<fs::path> make_temporary_folder(const fs::path& parent) {
    if (Status made = make_folders(parent); !made) return made.error();
    for (int attempt = 0;; ++attempt) {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
        fs::path folder = parent / (".unpack-" + std::to_string(::getpid()) + "-" + std::to_string(nanos / 100 * 100));
        if (::mkdir(folder.c_str(), 0755) == 0) return folder;
        if (errno != EEXIST || attempt == 100) return system_failure(errno);
    }
}

// Checks the layout and puts the single top folder in place of `pack_folder`.
Status install_top_folder(const fs::path& temporary, const fs::path& pack_folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) return system_failure(ec.value());
    if (entries.size() != 1 || !fs::is_directory(entries.front(), ec)) return Error("unexpected archive layout");
    const fs::path& top = entries.front();
    if (!fs::is_directory(top / "model", ec)) return Error("archive has no model folder");

    // The old folder goes into the temporary folder, which is deleted afterwards.
    const fs::path aside = temporary / (top.filename().string() + ".previous");
    struct stat info {};
    const bool had_old = ::lstat(pack_folder.c_str(), &info) == 0;
    if (had_old) {
        fs::rename(pack_folder, aside, ec);
        if (ec) return system_failure(ec.value());
    }
    fs::rename(top, pack_folder, ec);
    if (ec) {
        const int error_number = ec.value();
        if (had_old) fs::rename(aside, pack_folder, ec);
        return system_failure(error_number);
    }
    return {};
}

}  // namespace

bool is_unpack_folder_name(std::string_view name) {
    constexpr std::string_view kPrefix = ".unpack-";
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return false;
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.size() <= 20 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

std::uint64_t unpacked_size_limit(std::uint64_t archive_size) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return archive_size > kMax / kMaxUnpackRatio ? kMax : archive_size * kMaxUnpackRatio;
}

Status unpack_pack(const fs::path& archive, const fs::path& pack_folder, const UnpackLimits& limits,
                   const std::atomic<bool>* cancel_flag) {
    const Cancel cancel(cancel_flag);
    const fs::path parent = pack_folder.parent_path();
    if (parent.empty()) return Error("pack folder has no parent");
    auto temporary = make_temporary_folder(parent);
    if (!temporary) return temporary.error();
    // Removed however this ends, also when the caller's room test throws.
    struct RemovedAtExit {
        const fs::path& folder;
        ~RemovedAtExit() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed_at_exit{*temporary};

    Status outcome = unpack_into(archive, *temporary, limits, cancel);
    if (outcome && cancel.requested()) outcome = Error("cancelled");
    if (outcome) outcome = install_top_folder(*temporary, pack_folder);
    return outcome;
}

}  // namespace quorvel
