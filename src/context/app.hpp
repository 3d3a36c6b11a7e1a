#pragma once
// The application handle every command body and long-running thread gets:
// the platform services and the shared states registered at start-up.

#include <memory>
#include <mutex>

#include "context/state.hpp"
#include "platform/audio_host.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_manager.hpp"
#include "platform/hotkeys.hpp"
#include "platform/keep_awake.hpp"
#include "platform/keyboard.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"

namespace quorvel {

// Platform services; the program fills them with the Linux implementations,
// tests with fakes. Services a test does not need may stay null.
struct Platform {
    Shell* shell = nullptr;
    HotKeys* hotkeys = nullptr;
    ProcessLauncher* processes = nullptr;
    Folders* folders = nullptr;
    DiskSpace* disk = nullptr;
    Clock* clock = nullptr;
    AudioHost* audio = nullptr;
    KeepAwake* keep_awake = nullptr;
    Clipboard* clipboard = nullptr;
    Keyboard* keyboard = nullptr;
    Clipboard* primary = nullptr;  // the selection X11 programs paste with Shift+Insert
    FileManager* file_manager = nullptr;
};

class App {
public:
    explicit App(Platform platform) : platform_(platform) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Shell& shell() const { return *platform_.shell; }
    HotKeys& hotkeys() const { return *platform_.hotkeys; }
    ProcessLauncher& processes() const { return *platform_.processes; }
    Folders& folders() const { return *platform_.folders; }
    DiskSpace& disk() const { return *platform_.disk; }
    Clock& clock() const { return *platform_.clock; }
    AudioHost& audio() const { return *platform_.audio; }
    // Null when the platform offers none.
    KeepAwake* keep_awake() const { return platform_.keep_awake; }
    Clipboard& clipboard() const { return *platform_.clipboard; }
    Keyboard& keyboard() const { return *platform_.keyboard; }
    // Null when the platform offers none.
    Clipboard* primary_selection() const { return platform_.primary; }
    FileManager* file_manager() const { return platform_.file_manager; }

    // The shared states; registered once by setup_app and kept until exit.
    // A second registration keeps the first.
    void manage(std::shared_ptr<AppState> state) {
        std::lock_guard lock(mutex_);
        if (!app_state_) app_state_ = std::move(state);
    }
    void manage(std::shared_ptr<Dictation> state) {
        std::lock_guard lock(mutex_);
        if (!dictation_) dictation_ = std::move(state);
    }
    std::shared_ptr<AppState> app_state() const {
        std::lock_guard lock(mutex_);
        return app_state_;
    }
    std::shared_ptr<Dictation> dictation_state() const {
        std::lock_guard lock(mutex_);
        return dictation_;
    }

private:
    Platform platform_;
    mutable std::mutex mutex_;
    std::shared_ptr<AppState> app_state_;
    std::shared_ptr<Dictation> dictation_;
};

}  // namespace quorvel
