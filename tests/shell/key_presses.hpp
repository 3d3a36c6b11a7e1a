#pragma once
// Counts the presses of one key as an X server handles them, through the
// RECORD extension: it sees each press, the server's auto-repeats too,
// whoever grabbed the key. A test waits for these instead of a fixed time.

#include <poll.h>

#include <chrono>
#include <string>

#include "support/eventually.hpp"

// Xlib last: its macros (Status, Bool, None...) would clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/record.h>

namespace quorvel::testing {

class KeyPresses {
public:
    KeyPresses(const std::string& display_name, KeyCode key)
        : control_(XOpenDisplay(display_name.c_str())), data_(XOpenDisplay(display_name.c_str())), key_(key) {
        if (!control_ || !data_) return;
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = KeyPress;
        XID clients = XRecordAllClients;  // every client's key events
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(control_, False);
        // Recording from the moment the server says so: the presses that follow all count.
        if (context_ && XRecordEnableContextAsync(data_, context_, &KeyPresses::intercept, reinterpret_cast<XPointer>(this)))
            process_until([this] { return started_; }, kHangGuard);
    }
    KeyPresses(const KeyPresses&) = delete;
    KeyPresses& operator=(const KeyPresses&) = delete;
    ~KeyPresses() {
        if (context_) {
            XRecordDisableContext(control_, context_);
            XSync(control_, False);
            XRecordFreeContext(control_, context_);
        }
        if (data_) XCloseDisplay(data_);
        if (control_) XCloseDisplay(control_);
    }

    // Waits until the server has handled `count` presses of the key.
    bool wait_for(int count, std::chrono::milliseconds deadline = kHangGuard) {
        return started_ && process_until([&] { return presses_ >= count; }, deadline);
    }

private:
    template <class Done>
    bool process_until(Done done, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done() && std::chrono::steady_clock::now() < end) {
            pollfd fd{ConnectionNumber(data_), POLLIN, 0};
            ::poll(&fd, 1, 50);
            XRecordProcessReplies(data_);
        }
        return done();
    }

    static void intercept(XPointer self, XRecordInterceptData* data) {
        auto* presses = reinterpret_cast<KeyPresses*>(self);
        if (data->category == XRecordStartOfData) presses->started_ = true;
        // A recorded device event is the wire event: its type, then the key code.
        if (data->category == XRecordFromServer && data->data_len > 0 && (data->data[0] & 0x7f) == KeyPress &&
            data->data[1] == presses->key_)
            ++presses->presses_;
        XRecordFreeData(data);
    }

    Display* control_;
    Display* data_;
    KeyCode key_;
    XRecordContext context_ = 0;
    bool started_ = false;
    int presses_ = 0;
};

}  // namespace quorvel::testing
