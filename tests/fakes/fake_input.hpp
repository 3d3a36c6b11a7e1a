#pragma once
// A clipboard and a keyboard that record what is done to them, in one log,
// and fail where a test says so.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/keyboard.hpp"

namespace quorvel::testing {

// The shared record: "read", "write <text>", "holds", "open",
// "release alt", "press control", "click v", "close", ... (a second
// clipboard, the PRIMARY selection, logs "primary read", ...).
class InputLog {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class FakeClipboard final : public Clipboard {
public:
    explicit FakeClipboard(InputLog& log, std::string name = "") : log_(log), prefix_(name.empty() ? "" : name + " ") {}

    Result<std::optional<std::string>> read_text() override {
        std::lock_guard lock(mutex_);
        log_.add(prefix_ + "read");
        if (read_error) return Error(*read_error);
        return text;
    }
    Result<std::uint64_t> write_text(const std::string& value) override {
        std::lock_guard lock(mutex_);
        log_.add(prefix_ + "write " + value);
        if (!write_errors.empty()) {
            std::optional<std::string> failure = write_errors.front();
            write_errors.erase(write_errors.begin());
            if (failure) return Error(*failure);
        }
        text = value;
        held = ++writes;
        return held;
    }
    bool holds(std::uint64_t write) override {
        std::lock_guard lock(mutex_);
        log_.add(prefix_ + "holds");
        return held == write;
    }
    // Another program puts something on the clipboard (nullopt: an image).
    void copied_elsewhere(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        text = std::move(value);
        held = 0;
    }
    std::optional<std::string> content() const {
        std::lock_guard lock(mutex_);
        return text;
    }

    // Configuration; guarded by the mutex when the fake is in use.
    std::optional<std::string> text;  // nullopt: no text (empty, an image, files)
    std::optional<std::string> read_error;
    std::vector<std::optional<std::string>> write_errors;  // the outcome of the next writes, in turn

private:
    mutable std::mutex mutex_;
    InputLog& log_;
    std::string prefix_;
    std::uint64_t writes = 0;
    std::uint64_t held = 0;
};

class FakeKeyboard final : public Keyboard {
public:
    explicit FakeKeyboard(InputLog& log) : log_(log) {}

    Result<std::unique_ptr<KeyboardSession>> open() override {
        log_.add("open");
        if (open_error) return Error(*open_error);
        return std::unique_ptr<KeyboardSession>(std::make_unique<Session>(*this));
    }
    Result<std::optional<FocusedWindow>> focused_window() override {
        std::lock_guard lock(mutex_);
        if (in_fake_main_task) ++main_task_lookups_;
        if (focus_error) return Error(*focus_error);
        return focus;
    }
    // How often the focus was looked up in a main-thread task of a FakeShell.
    int main_task_lookups() const {
        std::lock_guard lock(mutex_);
        return main_task_lookups_;
    }
    // The user gives the focus to `window` (nullopt: to no window) while the fake is in use.
    void move_focus(std::optional<FocusedWindow> window) {
        std::lock_guard lock(mutex_);
        focus = std::move(window);
    }

    // "press control", "click v", ... → the failure of that action.
    std::map<std::string, std::string> failures;
    std::optional<std::string> open_error;
    // Configuration; guarded by the mutex when the fake is in use.
    std::optional<FocusedWindow> focus = FocusedWindow{"mousepad", "Mousepad", 0x1400003};  // nullopt: no window has it
    std::optional<std::string> focus_error;

private:
    mutable std::mutex mutex_;
    int main_task_lookups_ = 0;
    static const char* name(Key key) {
        switch (key) {
            case Key::alt: return "alt";
            case Key::shift: return "shift";
            case Key::control: return "control";
            case Key::insert: return "insert";
        }
        return "?";
    }

    class Session final : public KeyboardSession {
    public:
        explicit Session(FakeKeyboard& keyboard) : keyboard_(keyboard) {}
        ~Session() override { keyboard_.log_.add("close"); }
        Status press(Key key) override { return act(std::string("press ") + name(key)); }
        Status release(Key key) override { return act(std::string("release ") + name(key)); }
        Status click_character(char c) override { return act(std::string("click ") + c); }
        Status click(Key key) override { return act(std::string("click ") + name(key)); }

    private:
        Status act(const std::string& action) {
            keyboard_.log_.add(action);
            if (auto it = keyboard_.failures.find(action); it != keyboard_.failures.end()) return Error(it->second);
            return {};
        }
        FakeKeyboard& keyboard_;
    };

    InputLog& log_;
};

}  // namespace quorvel::testing
