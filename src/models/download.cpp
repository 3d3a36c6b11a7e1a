/*
 * Downloads one asset over HTTPS into a newly created file, hashing the bytes as they are written,
 * and returns the path only when the SHA-256 matches the entry. A loop steps libcurl, which calls
 * back with header lines and body data; the headers decide which response is the final one. A
 * callback cannot hand an error text to libcurl, so it stores one and stops the transfer, and the
 * loop picks it up. When a transfer fails, its file is unlinked. Progress goes to the shell as
 * throttled events.
 */
#include "models/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/os_error.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// This and the next constant are long because libcurl takes numeric options as long through a
// variadic call, where an int would not be converted.
constexpr long kReadSize = 65536;
constexpr long kMaxRedirects = 10;
constexpr auto kPollInterval = 100ms;  // how soon a cancel is seen while the network is quiet
constexpr auto kProgressInterval = 150ms;

// Also reported for a body that runs past the entry's size, before any digest is compared.
const char* const kCorrupt = "the download is corrupt (checksum mismatch); please retry";

// The standard reason phrases of the error statuses (HTTP/2 carries none).
const char* reason_phrase(long code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// "HTTP status client error (404 Not Found) for url (https://...)"
std::string status_description(long code, const std::string& url) {
    std::string status = std::to_string(code);
    if (const char* reason = reason_phrase(code)) status.append(" ").append(reason);
    return std::string(code < 500 ? "HTTP status client error" : "HTTP status server error") + " (" + status +
           ") for url (" + url + ")";
}

// Only `text` is lowered, so `prefix` must be given in lower case: "Location: x" matches
// "location:", but nothing matches a prefix written "Location:".
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Two digests in hexadecimal, whatever the case of their digits.
bool same_digest(std::string_view lower, std::string_view given) {
    // With equal lengths, the prefix test compares every digit. The digest of our own making goes
    // first, as it is the lower-case one.
    return lower.size() == given.size() && starts_with_nocase(given, lower);
}

// The file a body is written to.
struct NewFile {
    UniqueFd fd;
    std::filesystem::path path;
};

// Creates a file of our own for the body: `destination`, or, while anything
// lies at the name tried (a leftover, a link, a FIFO, a folder), `destination`
// with "-" and a random suffix. Each attempt creates its file new or fails
// (create_new_file): whatever lies at a taken name is never followed, opened
// or truncated.
Result<NewFile> create_body_file(const std::filesystem::path& destination) {
    constexpr int kAttempts = 32;
    std::filesystem::path path = destination;
    for (int attempt = 1;; ++attempt) {
        UniqueFd fd = create_new_file(path);
        if (fd.valid()) return NewFile{std::move(fd), path};
        // Only a taken name is worth another try; a missing folder or a full disk would fail
        // again. The 32 attempts are the plain name and up to 31 suffixed ones.
        if (errno != EEXIST || attempt == kAttempts) return Error(os_error_text(errno));
        unsigned char suffix[kDownloadSuffixBytes];
        if (::getrandom(suffix, sizeof suffix, 0) != static_cast<ssize_t>(sizeof suffix))
            return Error(os_error_text(errno));
        // Built from `destination`, not from the last name tried, so suffixes do not pile up and
        // is_download_file_name still recognizes the result.
        path = destination.string() + "-" + lower_hex(suffix, sizeof suffix);
    }
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One transfer: the client, the body's file and the running digest.
// The callbacks run on the calling thread, inside curl_multi_perform.
class Transfer {
public:
    // The entry, the callback and the cancel flag are kept by reference, so they must outlive the
    // transfer. The file is taken over and closed here.
    Transfer(const Asset& entry, UniqueFd file, const ProgressCallback& progress, const CancelFlag& cancel)
        : entry_(entry), progress_(progress), cancel_(cancel), fd_(std::move(file)) {}

    ~Transfer() {
        // The easy handle has to leave the multi handle before either is freed. Its own deleter
        // runs after this body, when the members are destroyed.
        if (multi_) {
            curl_multi_remove_handle(multi_, easy_.get());
            curl_multi_cleanup(multi_);
        }
        close_file();
    }

    Status run(const DownloadOptions& options) {
        if (Status set_up = set_up_client(options); !set_up) return set_up.error();
        if (Status received = receive(); !received) return received.error();
        if (!body_started_) {  // nothing marked the response's start: it still has a body, an empty one
            if (Status started = start_body(); !started) return started.error();
        }
        // The check before the read that finds the end of the body.
        if (cancelled()) return Error("cancelled");
        // Forces the data to disk before success is reported, so that a write error the kernel had
        // held back fails the download here.
        if (::fsync(fd_.get()) != 0) return Error(os_error_text(errno));
        // A body that ends early is caught here too: body() only limits the size from above, and
        // missing bytes change the digest. digest_hex finishes the digest, so it can be asked for
        // only once.
        if (!same_digest(digest_hex(), entry_.sha256)) return Error(kCorrupt);
        // Closed here and not left to the destructor, which ignores the result: an error of the
        // close must still fail the download.
        if (const int closed = close_file(); closed != 0) return Error(os_error_text(closed));
        return {};
    }

private:
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

    Status set_up_client(const DownloadOptions& options) {
        easy_.reset(curl_easy_init());
        multi_ = curl_multi_init();
        if (!easy_ || !multi_) return Error("could not create the HTTP client");
        CURL* easy = easy_.get();
        CURLcode code = CURLE_OK;
        // Once an option is refused the later ones are skipped, so `code` keeps the first error
        // for the single check at the end.
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
        };
        set(CURLOPT_URL, entry_.url.c_str());
        set(CURLOPT_ERRORBUFFER, error_buffer_);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        set(CURLOPT_BUFFERSIZE, kReadSize);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // libcurl reads this count as seconds. With 30, connecting may take 30 seconds, and a
        // transfer that stays below 1 byte per second for 30 seconds is aborted. The whole
        // download has no time limit, so a slow but steady one goes on.
        const long stall = static_cast<long>(options.stall_timeout.count());
        set(CURLOPT_CONNECTTIMEOUT, stall);
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, stall);
        if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, this);
        if (code != CURLE_OK) return Error(curl_easy_strerror(code));
        if (CURLMcode added = curl_multi_add_handle(multi_, easy); added != CURLM_OK)
            return Error(curl_multi_strerror(added));
        return {};
    }

    // Runs the transfer until it ends, fails or is cancelled.
    Status receive() {
        for (int running = 1;;) {
            if (cancelled()) return Error("cancelled");
            CURLMcode code = curl_multi_perform(multi_, &running);
            // Looked at before libcurl's own result: a callback that stops the transfer makes
            // libcurl report only a general write error, while this holds the real reason.
            if (failure_) return *failure_;
            if (code != CURLM_OK) return request_failure(curl_multi_strerror(code));
            if (!running) break;
            code = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
            if (code != CURLM_OK) return request_failure(curl_multi_strerror(code));
        }
        int queued = 0;
        CURLcode result = CURLE_OK;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        if (failure_) return *failure_;
        if (result == CURLE_OK) return {};
        // libcurl does not fill the buffer for every error; the general text for the code then
        // stands in.
        std::string reason = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(result);
        if (body_started_) return Error("the connection dropped", Error(reason));
        return request_failure(reason);
    }

    Error request_failure(const std::string& reason) const {
        return Error("download failed: " + entry_.url, Error(reason));
    }

    // The final response's headers have arrived and its status is accepted.
    Status start_body() {
        body_started_ = true;
        digest_.reset(EVP_MD_CTX_new());
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            return Error("could not start the SHA-256 digest");
        return {};
    }

    // Header lines of every response, redirects included; a blank line ends one.
    std::size_t header_line(std::string_view line) {
        if (body_started_) return line.size();  // trailers after the body
        if (line.starts_with("HTTP/")) {
            // Each response of a redirect chain starts with a status line, so a Location seen in
            // an earlier one must not count for this one.
            location_seen_ = false;
        } else if (starts_with_nocase(line, "location:")) {
            location_seen_ = true;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
            if (code < 200) return line.size();                                  // informational
            // A 302 with a Location is passed over and the next response awaited. A 3xx without
            // one, such as 304, is not followed: it is taken as the final response, and its body
            // must pass the digest check like any other.
            if (code >= 300 && code < 400 && location_seen_) return line.size();  // followed
            if (code >= 400 && code < 600) {
                char* url = nullptr;
                // After redirects this is the address that answered with the error, which may
                // differ from the entry's.
                curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
                failure_ = request_failure(status_description(code, url ? url : entry_.url));
                // A count other than the one given makes libcurl end the transfer.
                return 0;
            }
            if (Status started = start_body(); !started) {
                failure_ = started.error();
                return 0;
            }
        }
        return line.size();
    }

    std::size_t body(const char* data, std::size_t size) {
        if (!body_started_) {
            if (Status started = start_body(); !started) {
                failure_ = started.error();
                return 0;
            }
        }
        if (cancelled()) {
            failure_ = Error("cancelled");
            return 0;
        }
        // Compares with the room left, so no sum can overflow, and min keeps the subtraction from
        // wrapping. With an entry of 100 bytes and 90 written, a chunk of 10 passes and one of 11
        // fails. The check comes before the write, so the file never outgrows the entry.
        if (size > entry_.size - std::min(written_, entry_.size)) {  // longer than the manifest says
            failure_ = Error(kCorrupt);
            return 0;
        }
        for (std::size_t done = 0; done < size;) {
            ssize_t n = ::write(fd_.get(), data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure_ = Error(os_error_text(errno));
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
        // Hashed only after the whole chunk is written, in the order of the file, so the digest
        // covers just what was stored.
        EVP_DigestUpdate(digest_.get(), data, size);
        written_ += size;
        if (progress_) progress_(written_);
        return size;
    }

    // Exceptions must not cross libcurl's C frames.
    template <class F>
    std::size_t guarded(F&& f) {
        // An exception, one from the progress callback included, becomes the stored failure, which
        // receive() returns once curl_multi_perform is back.
        try {
            return f();
        } catch (const std::exception& e) {
            failure_ = Error(e.what());
        } catch (...) {
            failure_ = Error("unexpected failure");
        }
        return 0;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        return transfer->guarded([&] { return transfer->header_line({data, size * count}); });
    }
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        return transfer->guarded([&] { return transfer->body(data, size * count); });
    }

    std::string digest_hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest_.get(), digest, &length);
        return lower_hex(digest, length);
    }

    // 0, or the error of the close.
    int close_file() { return fd_.close(); }

    const Asset& entry_;
    const ProgressCallback& progress_;
    const CancelFlag& cancel_;

    std::unique_ptr<CURL, CurlDeleter> easy_;
    CURLM* multi_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    bool location_seen_ = false;
    std::optional<Error> failure_;  // set by a callback that stopped the transfer

    UniqueFd fd_;               // the body's file, closed by close_file
    bool body_started_ = false;  // the final response is accepted
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest_;
    std::uint64_t written_ = 0;
};

}  // namespace

Result<std::filesystem::path> download_verified(const Asset& entry, const std::filesystem::path& destination,
                                                const ProgressCallback& progress, const CancelFlag& cancel,
                                                const DownloadOptions& options) {
    if (Status valid = check_asset(entry); !valid) return Error("invalid download entry", valid.error());
    if (cancel && cancel->load(std::memory_order_relaxed)) return Error("cancelled");
    init_curl_once();
    auto file = create_body_file(destination);
    if (!file) return file.error();
    // The inner scope destroys the transfer first, so the client and the descriptor are gone
    // before the file is unlinked.
    Status outcome = [&] {
        Transfer transfer(entry, std::move(file->fd), progress, cancel);
        return transfer.run(options);
    }();
    if (!outcome) {
        ::unlink(file->path.c_str());  // the file this call created, nothing else
        return outcome.error();
    }
    return std::move(file->path);
}

bool is_download_file_name(std::string_view name, std::string_view destination_name) {
    if (!name.starts_with(destination_name)) return false;
    name.remove_prefix(destination_name.size());
    // For "pack.bin", the name itself and "pack.bin-" with a full-length lower-case hex suffix
    // match; "pack.bin.old" and "pack.bin-x" do not.
    return name.empty() || (name.starts_with('-') && is_lower_hex(name.substr(1), 2 * kDownloadSuffixBytes));
}

Json to_json(const DownloadEvent& event) {
    Json json = Json::object();
    json["id"] = event.id;
    json["done"] = event.done;
    json["total"] = event.total;
    json["finished"] = event.finished;
    json["error"] = event.error ? Json(*event.error) : Json(nullptr);
    return json;
}

void emit_download_progress(App& app, const DownloadEvent& event) { app.shell().emit("download", to_json(event)); }

// The interval counts from construction, so a download that ends within the first 150 ms sends no
// event from here.
ProgressThrottle::ProgressThrottle(App& app, std::string id)
    : app_(app), id_(std::move(id)), last_sent_(app.clock().now()) {}

void ProgressThrottle::operator()(std::uint64_t done, std::uint64_t total) {
    const auto now = app_.clock().now();
    // After an event at 1000 ms, a call at 1149 is dropped and one at 1150 is sent. Dropped counts
    // are not sent later, so the last one may never show, and the end needs an event of its own.
    // If the clock steps back, nothing is sent until it has caught up.
    if (now < last_sent_ || now - last_sent_ < kProgressInterval) return;
    last_sent_ = now;
    emit_download_progress(app_, DownloadEvent{id_, done, total, false, std::nullopt});
}

}  // namespace quorvel
