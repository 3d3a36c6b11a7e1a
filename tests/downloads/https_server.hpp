#pragma once
// An HTTPS server on 127.0.0.1 for tests, run in-process, whose replies are
// scripted per path: status, headers, redirects, a stall, an early close, a
// slow body. Each connection answers one request and closes.

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_certificates.hpp"

namespace quorvel::testing {

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool send_length = true;  // a Content-Length of the whole body
    // Sends only this much of the body, then closes or stalls. A stall lasts
    // until release_stalls(), which lets the rest of the reply go out.
    std::size_t body_limit = std::string::npos;
    bool stall_after_limit = false;
    bool stall_before_headers = false;
    std::size_t chunk_size = 65536;
    std::chrono::milliseconds chunk_delay{0};

    static Reply ok(std::string body) {
        Reply reply;
        reply.body = std::move(body);
        return reply;
    }
    static Reply redirect(const std::string& location) {
        Reply reply;
        reply.status = 302;
        reply.reason = "Found";
        reply.headers.push_back("Location: " + location);
        return reply;
    }
};

class TestHttpsServer {
public:
    explicit TestHttpsServer(const TestCertificates& certificates);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    // Unknown paths answer 404.
    void route(const std::string& path, Reply reply);
    std::string url(const std::string& path) const;

    // Requests received for `path`, and the last one's head (request line and headers).
    int hits(const std::string& path) const;
    std::string last_request(const std::string& path) const;

    // Ends every stall, the present ones and those to come.
    void release_stalls();

private:
    void accept_loop();
    void serve(int fd);
    bool wait_stopping(std::chrono::milliseconds timeout);  // true when stopping
    bool wait_released();                                   // false when stopping

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // stopping_ or released_
    bool stopping_ = false;
    bool released_ = false;
    std::map<std::string, std::shared_ptr<const Reply>> routes_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> last_requests_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace quorvel::testing
