#pragma once
// A clipboard manager as desktops run one (GNOME's and Xfce's settings
// daemons): it owns the CLIPBOARD_MANAGER selection, and when a program that
// is about to end asks it to SAVE_TARGETS, it takes the clipboard's text from
// that program, owns the clipboard itself and answers. It keeps texts only
// (no INCR transfers: the tests' texts are short).

#include <poll.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Xlib last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#undef Status

namespace quorvel::testing {

class ClipboardManager {
public:
    explicit ClipboardManager(const std::string& display_name) {
        display_ = XOpenDisplay(display_name.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        save_targets_ = XInternAtom(display_, "SAVE_TARGETS", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        saved_ = XInternAtom(display_, "QUORVEL_TEST_SAVED", False);
        XSetSelectionOwner(display_, manager_, window_, server_time());
        XSync(display_, False);
        if (XGetSelectionOwner(display_, manager_) != window_) return;
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardManager() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }

    bool ready() const { return ready_; }
    // How many programs handed it their clipboard.
    int saves() const { return saves_; }
    // The text it keeps on the clipboard, while it owns it.
    std::optional<std::string> kept() const {
        std::lock_guard lock(mutex_);
        return kept_;
    }

private:
    // The server's time now, from the event of a property change.
    Time server_time() {
        unsigned char nothing = 0;
        XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XEvent event;
        XWindowEvent(display_, window_, PropertyChangeMask, &event);
        return event.xproperty.time;
    }

    void run() {
        const int fd = ConnectionNumber(display_);
        while (!stopping_) {
            if (XPending(display_) == 0) {
                pollfd ready{fd, POLLIN, 0};
                ::poll(&ready, 1, 50);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
            else if (event.type == SelectionNotify && event.xselection.selection == clipboard_) take_over(event.xselection);
            else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
                std::lock_guard lock(mutex_);
                kept_.reset();  // something else was copied
            }
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        Atom property = request.property != None ? request.property : request.target;
        if (request.selection == manager_ && request.target == save_targets_) {
            // The clipboard's text is fetched; the answer follows once it is here.
            saving_ = request;
            XConvertSelection(display_, clipboard_, utf8_, saved_, window_, request.time);
            XFlush(display_);
            return;
        }
        std::optional<std::string> text = kept();
        if (request.selection == clipboard_ && text && request.target == targets_) {
            const Atom offered[] = {targets_, utf8_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
        } else if (request.selection == clipboard_ && text && (request.target == utf8_ || request.target == XA_STRING)) {
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
        } else {
            property = None;  // refused
        }
        notify(request, property);
    }

    void take_over(const XSelectionEvent& fetched) {
        if (!saving_) return;
        if (fetched.property != None) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window_, saved_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data) == Success &&
                data && format == 8) {
                {
                    std::lock_guard lock(mutex_);
                    kept_ = std::string(reinterpret_cast<const char*>(data), count);
                }
                XSetSelectionOwner(display_, clipboard_, window_, fetched.time);
                ++saves_;
            }
            if (data) XFree(data);
        }
        notify(*saving_, saving_->property);
        saving_.reset();
    }

    void notify(const XSelectionRequestEvent& request, Atom property) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = property;
        reply.xselection.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Display* display_ = nullptr;
    ::Window window_ = 0;
    Atom manager_ = None, clipboard_ = None, save_targets_ = None, targets_ = None, utf8_ = None, saved_ = None;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> saves_{0};
    std::optional<XSelectionRequestEvent> saving_;  // the manager's thread only
    mutable std::mutex mutex_;
    std::optional<std::string> kept_;
    std::thread thread_;
};

}  // namespace quorvel::testing
