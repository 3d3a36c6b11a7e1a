#include "context/settings.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"

namespace quorvel {
namespace {

std::optional<Settings> parse_settings(const std::string& bytes) {
    auto parsed = parse_json_strict(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Settings settings;
    for (const auto& [key, value] : parsed->items()) {
        if (key == "enabled") {
            if (!value.is_boolean()) return std::nullopt;
            settings.enabled = value.get<bool>();
        } else if (key == "default_mode") {
            if (value == "spoken") settings.default_mode = DictationMode::spoken;
            else if (value == "translated") settings.default_mode = DictationMode::translated;
            else return std::nullopt;
        }
    }
    return settings;
}

// Creates a file of our own beside `path` for its new content: "<name>.tmp",
// or, while anything lies at the name tried (a leftover file, a folder, a
// link), "<name>.tmp-" with a random suffix. Each attempt creates its file
// new or fails (create_new_file): a link is never followed, nothing is
// truncated. Returns the descriptor and sets `temp`; none, with errno set.
constexpr std::size_t kSuffixBytes = 8;

UniqueFd create_temporary_file(const std::filesystem::path& path, std::filesystem::path& temp) {
    constexpr int kAttempts = 32;
    temp = path.string() + ".tmp";
    for (int attempt = 1;; ++attempt) {
        UniqueFd fd = create_new_file(temp);
        if (fd.valid() || errno != EEXIST || attempt == kAttempts) return fd;
        unsigned char suffix[kSuffixBytes];
        if (::getrandom(suffix, sizeof suffix, 0) != static_cast<ssize_t>(sizeof suffix)) return UniqueFd();
        temp = path.string() + ".tmp-" + lower_hex(suffix, sizeof suffix);
    }
}

bool is_temporary_name(std::string_view name, std::string_view file_name) {
    if (!name.starts_with(file_name)) return false;
    name.remove_prefix(file_name.size());
    if (!name.starts_with(".tmp")) return false;
    name.remove_prefix(4);
    return name.empty() || (name.starts_with('-') && is_lower_hex(name.substr(1), 2 * kSuffixBytes));
}

}  // namespace

Settings read_settings(const std::filesystem::path& path) {
    // Far more than the two settings ever take; a larger file is not read at all.
    constexpr std::size_t kLargestSettingsFile = 64 * 1024;
    auto bytes = read_whole_file(path, kLargestSettingsFile);
    if (!bytes) return {};
    return parse_settings(*bytes).value_or(Settings{});
}

std::string settings_text(const Settings& settings) {
    std::string text = "{\n  \"enabled\": ";
    text += settings.enabled ? "true" : "false";
    text += ",\n  \"default_mode\": \"";
    text += mode_text(settings.default_mode);
    text += "\"\n}";
    return text;
}

Status write_settings(const std::filesystem::path& path, const Settings& settings) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error(os_error_text(ec.value()));

    const std::string text = settings_text(settings);
    std::filesystem::path temp;
    UniqueFd fd = create_temporary_file(path, temp);
    if (!fd.valid()) return Error(os_error_text(errno));
    std::string_view rest = text;
    int error = 0;
    while (!rest.empty() && error == 0) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
        else if (n == 0) error = -1;
        else if (errno != EINTR) error = errno;
    }
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return Error(error == -1 ? "failed to write whole buffer" : os_error_text(error));
    }
    return {};
}

void remove_settings_leftovers(const std::filesystem::path& path) {
    constexpr int kMaxScan = 10'000;
    const std::string file_name = path.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path(), ec), end;
    for (int seen = 0; !ec && it != end && seen < kMaxScan; it.increment(ec), ++seen) {
        const std::filesystem::path& entry = it->path();
        if (!is_temporary_name(entry.filename().string(), file_name)) continue;
        struct stat info {};  // lstat: a link is what it is, not what it points to
        if (::lstat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(entry.c_str());
    }
}

}  // namespace quorvel
