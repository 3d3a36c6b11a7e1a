/*
 * Answers HTTPS requests on a loopback port from a table of scripted replies and records what each
 * path was asked for. One thread accepts connections and starts a worker for each; the worker
 * reads a request head, picks its reply under mutex_ and sends it with the pauses that the reply
 * asks for. Stalls and pauses wait on one condition variable, so stopping the server ends them
 * early. The destructor depends on this: it wakes the threads first, then joins the acceptor
 * before the workers.
 */
#include "https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace quorvel::testing {

TestHttpsServer::TestHttpsServer(const TestCertificates& certificates) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ || SSL_CTX_use_certificate(context_, certificates.server_certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, certificates.server_key()) != 1)
        throw std::runtime_error("test server: TLS set-up failed");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname then writes the chosen port
    // back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpsServer::~TestHttpsServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // This wakes a worker blocked in SSL_read or SSL_write. The descriptors stay open, because
        // serve() closes its own.
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before listener_ is closed, so the loop cannot call accept4 on a closed or reused
    // descriptor. After it, workers_ no longer grows.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Workers lock mutex_ before they end, so joining them under the lock would deadlock.
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    SSL_CTX_free(context_);
}

void TestHttpsServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    // A connection already being served keeps the reply it picked, even if the path is routed anew
    // meanwhile.
    routes_[path] = std::make_shared<const Reply>(std::move(reply));
}

std::string TestHttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int TestHttpsServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

std::string TestHttpsServer::last_request(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = last_requests_.find(path);
    return it == last_requests_.end() ? "" : it->second;
}

void TestHttpsServer::release_stalls() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool TestHttpsServer::wait_stopping(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stopping_; });
}

bool TestHttpsServer::wait_released() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || released_; });
    return !stopping_;
}

void TestHttpsServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Held from the check of stopping_ to the registration: either the destructor finds the
        // descriptor in connections_, or this loop sees stopping_ and closes it.
        std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            if (stopping_) return;
            continue;
        }
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestHttpsServer::serve(int fd) {
    SSL* tls = SSL_new(context_);
    SSL_set_fd(tls, fd);
    auto send_all = [&](const char* data, std::size_t size) {
        while (size > 0) {
            int n = SSL_write(tls, data, static_cast<int>(size));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };

    std::string request;
    if (SSL_accept(tls) == 1) {
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(tls, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
        // "GET /path HTTP/1.1"
        const std::size_t start = request.find(' ') + 1;
        // For "GET /de_en.zip HTTP/1.1", start is 4 and the next space is at 14, which gives the
        // ten characters "/de_en.zip".
        const std::string path = request.substr(start, request.find(' ', start) - start);
        std::shared_ptr<const Reply> reply;
        {
            std::lock_guard lock(mutex_);
            // Counted before the reply is sent, so a test can wait for a hit and know that a
            // stalled request has arrived.
            ++hits_[path];
            last_requests_[path] = request.substr(0, head_end);
            if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
        }
        if (!reply) {
            Reply missing;
            missing.status = 404;
            missing.reason = "Not Found";
            missing.body = "no such file";
            reply = std::make_shared<const Reply>(std::move(missing));
        }

        // The body from `sent` to `end`, in chunks; false once the connection or the server ends.
        auto send_body = [&](std::size_t sent, std::size_t end) {
            for (bool first = true; sent < end; first = false) {
                // The delay falls between chunks, not before the first, and doubles as a check for
                // stopping so that a slow body cannot hold up the destructor.
                if (!first && reply->chunk_delay.count() > 0 && wait_stopping(reply->chunk_delay)) return false;
                const std::size_t size = std::min(reply->chunk_size, end - sent);
                if (!send_all(reply->body.data() + sent, size)) return false;
                sent += size;
            }
            return true;
        };
        bool open = !reply->stall_before_headers || wait_released();
        if (open) {
            std::string head = "HTTP/1.1 " + std::to_string(reply->status) + " " + reply->reason + "\r\n";
            // Announces the whole body even when body_limit cuts it short, so the client can tell
            // that bytes are missing.
            if (reply->send_length) head += "Content-Length: " + std::to_string(reply->body.size()) + "\r\n";
            for (const auto& header : reply->headers) head += header + "\r\n";
            head += "Connection: close\r\n\r\n";
            open = send_all(head.data(), head.size());
        }
        // The default limit, npos, becomes the body's size here.
        const std::size_t limit = std::min(reply->body_limit, reply->body.size());
        open = open && send_body(0, limit);
        if (open && reply->stall_after_limit && wait_released()) send_body(limit, reply->body.size());
    }
    SSL_shutdown(tls);
    SSL_free(tls);
    ERR_clear_error();
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock; otherwise the destructor could shut down a number that
    // already belongs to another descriptor.
    std::erase(connections_, fd);
    ::close(fd);
}

}  // namespace quorvel::testing
