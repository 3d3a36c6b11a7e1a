/*
 * Test doubles for the services that the core reaches through Platform. FakePlatform owns one of
 * each and passes out their addresses, so calls made by the code under test change the same
 * objects that the test sets up beforehand and inspects afterwards. The hot key, process and
 * keep-awake fakes guard their records with a mutex, because the core may call them from other
 * threads; the folder and disk fakes have no lock, so set their fields before such threads start.
 * Time stands still until the test calls advance(), which wakes the threads sleeping on the clock.
 */
#pragma once
// Fakes of the small platform services.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "fakes/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

class FakeHotKeys final : public HotKeys {
public:
    // Counts a withdrawal even when nothing was registered, so the counter tells how often this
    // was called, not how many shortcuts went away.
    Status unregister_all() override {
        std::lock_guard lock(mutex);
        registered.clear();
        ++withdrawals;
        return {};
    }
    // A shortcut found in taken_by_others is refused and leaves no entry in registered. Those
    // already in registered are not compared, so registering one twice without unregister_all() in
    // between gives two entries.
    Status register_shortcut(const Shortcut& shortcut) override {
        std::lock_guard lock(mutex);
        for (const auto& taken : taken_by_others)
            if (taken == shortcut) return Error("HotKey already registered: " + describe(shortcut));
        registered.push_back(shortcut);
        return {};
    }
    // Looks at the Shift bit alone: key T reads "Alt+Shift+T" with it and "Alt+T" with any other
    // modifiers.
    static std::string describe(const Shortcut& s) {
        return std::string(s.modifiers & kShift ? "Alt+Shift+" : "Alt+") + s.key;
    }

    std::mutex mutex;
    std::vector<Shortcut> registered;
    std::vector<Shortcut> taken_by_others;
    int withdrawals = 0;
};

class FakeFolders final : public Folders {
public:
    explicit FakeFolders(std::filesystem::path root) : root_(std::move(root)) {}
    Result<std::filesystem::path> app_data_dir() override {
        if (fail) return Error("unknown path");
        return root_ / "data" / "com.zelvar.quorveltranslator";
    }
    Result<std::filesystem::path> documents_dir() override {
        if (fail) return Error("unknown path");
        return root_ / documents;
    }
    bool fail = false;
    // Keep it relative: operator/ drops the root when its right side is absolute.
    std::filesystem::path documents = "Documents";  // under the root

private:
    std::filesystem::path root_;
};

class FakeDiskSpace final : public DiskSpace {
public:
    Result<std::uint64_t> available_bytes(const std::filesystem::path&) override {
        if (error) return Error(*error);
        return available;
    }
    // The cast must come before the shift, as 1 << 40 overflows a 32-bit int. The value is 1 TiB,
    // whatever path is asked about.
    std::uint64_t available = std::uint64_t(1) << 40;
    std::optional<std::string> error;
};

class ManualClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(offset.load()); }
    void advance(std::chrono::milliseconds ms) {
        {
            // The time changes under the sleepers' mutex. Otherwise a thread could find its
            // deadline not reached, miss the notification sent just then, and sleep on.
            std::lock_guard lock(sleep_mutex_);
            offset = offset.load() + ms;
        }
        moved_.notify_all();
    }
    // Sleeps until advance() has moved the time past `deadline`.
    void sleep_until(std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock lock(sleep_mutex_);
        ++sleepers_;
        // The same condition variable serves both directions: this wakes wait_for_sleepers(), and
        // advance() wakes the wait below. A deadline already reached returns without blocking.
        moved_.notify_all();
        moved_.wait(lock, [&] { return now() >= deadline; });
        --sleepers_;
    }
    // Waits until `count` threads sleep on this clock (false after `timeout`).
    bool wait_for_sleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Call this before advance() when a thread must already be asleep. A woken thread is
        // counted until it holds the mutex again.
        std::unique_lock lock(sleep_mutex_);
        return moved_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
    }
    // Atomic, so now() needs no lock. Starting at one hour lets code subtract up to an hour from
    // now() without going below zero.
    std::atomic<std::chrono::steady_clock::duration> offset{std::chrono::hours(1)};

    // Local time: Thursday 5 March 2026, 14:07:30 unless a test sets another.
    std::tm local_time() override {
        std::lock_guard lock(local_mutex_);
        return local_;
    }
    // Takes calendar numbers and converts them to std::tm's: 2026 is stored as 126 and March as 2,
    // while the weekday goes in unchanged, counted from Sunday as 0. advance() does not move this
    // time.
    void set_local_time(int year, int month, int day, int hour, int minute, int weekday) {
        std::lock_guard lock(local_mutex_);
        local_ = std::tm{};
        local_.tm_year = year - 1900;
        local_.tm_mon = month - 1;
        local_.tm_mday = day;
        local_.tm_hour = hour;
        local_.tm_min = minute;
        local_.tm_wday = weekday;
    }
    ManualClock() { set_local_time(2026, 3, 5, 14, 7, 4); }

private:
    std::mutex local_mutex_;
    std::tm local_{};
    std::mutex sleep_mutex_;
    std::condition_variable moved_;
    int sleepers_ = 0;
};

// A process launcher that records requests; its processes end when told to.
class FakeProcessLauncher final : public ProcessLauncher {
public:
    // Shared by the launcher and the Child, so a test can still read it after the code under test
    // has destroyed its process object.
    struct Record {
        SpawnRequest request;
        std::string stdin_bytes;
        bool terminated = false;
        bool stdin_closed = false;
        int waits = 0;
        bool reaped_when_ended = false;
        std::optional<int> exit_status;  // what wait_for answers
    };

    // A spawn refused through fail leaves no record. Otherwise the exit status and output are
    // copied now, so changing those fields later affects later processes only. The pid is the
    // record's position counted from 1: the first child gets 1, the second 2.
    Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override {
        std::lock_guard lock(mutex);
        if (fail) return Error(*fail);
        auto record = std::make_shared<Record>();
        record->request = request;
        record->exit_status = exit_status;
        records.push_back(std::move(record));
        return std::unique_ptr<ChildProcess>(
            std::make_unique<Child>(records.back(), mutex, stdout_text, static_cast<long>(records.size())));
    }

    std::optional<std::filesystem::path> find_program(const std::string& program) override {
        std::lock_guard lock(mutex);
        if (missing.count(program)) return std::nullopt;
        return std::filesystem::path("/usr/bin") / program;
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<Record>> records;
    std::optional<std::string> fail;
    std::set<std::string> missing;  // programs find_program does not find
    std::string stdout_text;
    // How the processes started from now on end when wait_for asks; nothing:
    // they still run.
    std::optional<int> exit_status = 0;

private:
    // Borrows the launcher's mutex, so the launcher must outlive its children.
    class Child final : public ChildProcess {
    public:
        Child(std::shared_ptr<Record> record, std::mutex& mutex, std::string out, long pid)
            : record_(std::move(record)), mutex_(mutex), out_(std::move(out)), pid_(pid) {}
        long pid() const override { return pid_; }
        Status write_stdin(std::string_view bytes, std::chrono::milliseconds) override {
            std::lock_guard lock(mutex_);
            record_->stdin_bytes.append(bytes);
            return {};
        }
        void close_stdin() override {
            std::lock_guard lock(mutex_);
            record_->stdin_closed = true;
        }
        // Needs no lock, as out_ is this child's own copy. Output of exactly `limit` bytes passes
        // and one byte more is an error; nothing is consumed, so a second call gives the same
        // text.
        Result<std::string> read_stdout(std::chrono::milliseconds, std::size_t limit) override {
            if (out_.size() > limit) return Error(std::string(kChildPrintedTooMuch));
            return out_;
        }
        void terminate() override {
            std::lock_guard lock(mutex_);
            record_->terminated = true;
        }
        // Does not consult exit_status: it answers at once, even for a process that wait_for()
        // reports as still running.
        std::optional<int> wait() override {
            std::lock_guard lock(mutex_);
            ++record_->waits;
            return record_->terminated ? -9 : 0;
        }
        // Never sleeps. Termination wins over the configured status, and an empty exit_status
        // comes back as nullopt at once, as if the time had run out.
        std::optional<int> wait_for(std::chrono::milliseconds) override {
            std::lock_guard lock(mutex_);
            ++record_->waits;
            if (record_->terminated) return -9;
            return record_->exit_status;
        }
        // Only notes the request; the callback is dropped without being called.
        void reap_when_ended(ChildEnded) override {
            std::lock_guard lock(mutex_);
            record_->reaped_when_ended = true;
        }

    private:
        std::shared_ptr<Record> record_;
        std::mutex& mutex_;
        std::string out_;
        long pid_;
    };
};

// A keep-awake service that counts the requests it holds.
class FakeKeepAwake final : public KeepAwake {
public:
    Result<std::unique_ptr<KeepAwakeHold>> keep_awake(const KeepAwakeRequest& request) override {
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so requests() includes refused ones while held() does
        // not count them.
        requests_.push_back(request);
        if (fail) return Error(*fail);
        ++held_;
        return std::unique_ptr<KeepAwakeHold>(std::make_unique<Hold>(*this));
    }
    int held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    std::vector<KeepAwakeRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::optional<std::string> fail;  // set before the request

private:
    // Destroying the hold is what lowers the count, so the service must outlive its holds.
    struct Hold final : KeepAwakeHold {
        explicit Hold(FakeKeepAwake& owner) : owner(owner) {}
        ~Hold() override {
            std::lock_guard lock(owner.mutex_);
            --owner.held_;
        }
        FakeKeepAwake& owner;
    };
    mutable std::mutex mutex_;
    std::vector<KeepAwakeRequest> requests_;
    int held_ = 0;
};

// Everything a test of the core needs, wired into one App.
struct FakePlatform {
    // Must stay ahead of folders, whose initializer reads its path; members are built in the order
    // declared.
    TempDir temp;
    FakeShell shell;
    FakeHotKeys hotkeys;
    FakeProcessLauncher processes;
    FakeFolders folders{temp.path()};
    FakeDiskSpace disk;
    ManualClock clock;
    FakeKeepAwake keep_awake;

    // Holds raw pointers into this struct, which must therefore stay in place and outlive whatever
    // uses the result.
    Platform platform() { return Platform{&shell, &hotkeys, &processes, &folders, &disk, &clock, nullptr, &keep_awake}; }
    // Takes the value without looking for an error, so call it only while folders.fail is false.
    std::filesystem::path data_dir() { return *folders.app_data_dir(); }
    std::filesystem::path models_dir() { return data_dir() / "models"; }
};

}  // namespace quorvel::testing
