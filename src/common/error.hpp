#pragma once
// Error values with a chain of causes, and Result<T> for operations that
// either produce a value or fail with an Error.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

// An English message for the user, outermost first, followed by its causes.
// `text()` joins the chain with ": ", which is how every failure is shown.
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string message, const Error& cause) : chain_{std::move(message)} {
        chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }
    std::string text() const {
        std::string out = chain_.front();
        for (std::size_t i = 1; i < chain_.size(); ++i) out.append(": ").append(chain_[i]);
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(failed_); return error_; }

private:
    Error error_{""};
    bool failed_ = false;
};

using Status = Result<void>;

// The failure a waiting caller sees when a job or thread ended without answering.
inline Error job_crashed() { return Error("internal error: the job crashed"); }

}  // namespace quorvel
