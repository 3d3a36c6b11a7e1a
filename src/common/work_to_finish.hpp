#pragma once
// Work the program lets finish before it ends: each piece holds a token for
// as long as it runs, and the end waits, up to a deadline, for the last
// token to go. A piece named by what the user would lose with it is told
// when the end comes before it is done, and a piece that can keep some of its
// work (a dictation's words recognised so far) says what it keeps.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// What the end of the program cuts off of a piece of work.
struct CutOff {
    std::string lost;  // what the user loses with it
    std::string kept;  // what is kept of it for the user, on the clipboard (empty: nothing)
    friend bool operator==(const CutOff&, const CutOff&) = default;
};

class WorkToFinish : public std::enable_shared_from_this<WorkToFinish> {
public:
    // Counts one piece of work until it is destroyed. Move-only.
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&& other) noexcept {
            if (this != &other) {
                release();
                work_ = std::move(other.work_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Token() { release(); }

    private:
        friend class WorkToFinish;
        Token(std::shared_ptr<WorkToFinish> work, std::uint64_t id) : work_(std::move(work)), id_(id) {}
        void release() {
            if (auto work = std::move(work_)) work->finished(id_);
        }
        std::shared_ptr<WorkToFinish> work_;
        std::uint64_t id_ = 0;
    };

    // A token for work that starts now; `loss` says what the user loses when
    // the program ends before it (empty: nothing). `cut_off`, when given,
    // says it instead, and keeps what it can. The object must be owned by a
    // shared_ptr.
    Token begin(std::string loss = {}, std::function<CutOff()> cut_off = {}) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++last_id_;
        running_.emplace(id, Piece{std::move(loss), std::move(cut_off)});
        return Token(shared_from_this(), id);
    }

    // Waits until no token is left, or until `deadline`; true when none is left.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return done_.wait_until(lock, deadline, [&] { return running_.empty(); });
    }

    // What would be lost with the work still running, in the order it began.
    std::vector<std::string> losses() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> named;
        for (const auto& [id, piece] : running_)
            if (!piece.loss.empty()) named.push_back(piece.loss);
        return named;
    }

    // The end has come: the work still running, in the order it began, as
    // its cut-off handler keeps and names it (each called once, on this
    // thread), or as its loss; work that names nothing is left out.
    std::vector<CutOff> cut_off() {
        std::vector<Piece> pieces;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, piece] : running_) {
                pieces.push_back({piece.loss, std::exchange(piece.cut_off, {})});
            }
        }
        std::vector<CutOff> told;
        for (Piece& piece : pieces) {
            CutOff cut = piece.cut_off ? piece.cut_off() : CutOff{piece.loss, {}};
            if (!cut.lost.empty() || !cut.kept.empty()) told.push_back(std::move(cut));
        }
        return told;
    }

private:
    void finished(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            running_.erase(id);
        }
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::uint64_t last_id_ = 0;
    struct Piece {
        std::string loss;
        std::function<CutOff()> cut_off;
    };
    std::map<std::uint64_t, Piece> running_;  // by the order work began
};

}  // namespace quorvel
