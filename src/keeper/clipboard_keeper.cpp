// The clipboard keeper (see clipboard_keeper.hpp): Xlib and the C library
// alone, so that holding a few words costs what it should. It owns the
// CLIPBOARD selection with a window of its own and answers requests for the
// text as the ICCCM asks of an owner (TARGETS, TIMESTAMP, MULTIPLE, the text
// in UTF-8 or Latin-1, a large text in pieces through INCR).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "keeper/clipboard_keeper.hpp"

namespace quorvel::keeper {
namespace {

// The most one property holds: a larger text goes in pieces of this size
// (INCR), as GTK hands it out.
constexpr std::size_t kPiece = 256 * 1024;
// Large texts handed out at once; a further request for one is refused.
constexpr int kMaxTransfers = 32;
// A requestor that has taken no piece for this long is given up on.
constexpr int kTransferIdleSeconds = 30;

// A decimal number, the whole of `text`.
bool decimal(const char* text, unsigned long long& value) {
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    value = strtoull(text, &end, 10);
    return *end == '\0' && errno != ERANGE;
}

// Exactly `size` bytes from standard input, then its end; null otherwise.
unsigned char* read_whole_text(std::size_t size) {
    auto* text = static_cast<unsigned char*>(malloc(size + 1));
    if (!text) return nullptr;
    std::size_t got = 0;
    for (;;) {
        // One byte past the announced size: more than announced is refused too.
        const ssize_t n = read(STDIN_FILENO, text + got, size + 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0 && got == size) return text;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > size) break;
    }
    free(text);
    return nullptr;
}

long seconds_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Appends the UTF-8 code point at `p` (of `left` bytes) to `out` as GTK writes
// text for the STRING target: Latin-1, other characters as \uXXXX, line ends
// as "\n", control characters other than tab and newline left out. Returns
// the bytes read.
std::size_t latin1_of(const unsigned char* p, std::size_t left, unsigned char* out, std::size_t& written) {
    if (p[0] == '\r') {
        out[written++] = '\n';
        return left > 1 && p[1] == '\n' ? 2 : 1;
    }
    std::uint32_t c = p[0];
    std::size_t length = 1;
    if (c >= 0xc2 && c <= 0xdf) length = 2, c &= 0x1f;
    else if (c >= 0xe0 && c <= 0xef) length = 3, c &= 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) length = 4, c &= 0x07;
    else if (c >= 0x80) length = 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= left || (p[i] & 0xc0) != 0x80) {
            length = 0;
            break;
        }
        c = (c << 6) | (p[i] & 0x3f);
    }
    if (length == 0) {  // not UTF-8: one byte, shown as unknown
        out[written++] = '?';
        return 1;
    }
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c < 0xa0)) return length;
    if (c <= 0xff) {
        out[written++] = static_cast<unsigned char>(c);
    } else {
        static const char kDigits[] = "0123456789abcdef";
        const int digits = c < 0x10000 ? 4 : 8;
        out[written++] = '\\';
        out[written++] = c < 0x10000 ? 'u' : 'U';
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out[written++] = kDigits[(c >> shift) & 0xf];
    }
    return length;
}

// A large text on its way to a requestor, a piece after each deletion of
// the property.
struct Transfer {
    bool running = false;
    Window window = None;
    Atom property = None;
    Atom type = None;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t sent = 0;
    long active = 0;  // seconds_now() at its last step
};

class Keeper {
public:
    Keeper(Display* display, unsigned char* text, std::size_t size) : display_(display), text_(text), size_(size) {}
    ~Keeper() { free(latin1_); }
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Takes the clipboard over from `program_window`; the exit status when it
    // is not to be kept, else -1.
    int take_over(Window program_window);
    // Answers requests until the clipboard is taken and its transfers are done.
    int serve();

private:
    bool convert(Window requestor, Atom target, Atom property);
    bool convert_each(Window requestor, Atom property);
    bool send(Window requestor, Atom property, Atom type, const unsigned char* data, std::size_t size);
    void answer(const XSelectionRequestEvent& request);
    void property_deleted(const XPropertyEvent& event);
    const unsigned char* latin1(std::size_t& size);
    int running_transfers() const;

    Display* display_;
    unsigned char* text_;
    std::size_t size_;
    unsigned char* latin1_ = nullptr;  // made at the first request for STRING
    std::size_t latin1_size_ = 0;
    Window window_ = None;
    Time acquired_ = CurrentTime;
    bool owner_ = false;
    Transfer transfers_[kMaxTransfers];

    enum { kClipboard, kTargets, kTimestamp, kMultiple, kAtomPair, kIncr, kUtf8, kText, kTextPlainUtf8, kKeeperTime, kCount };
    Atom atoms_[kCount] = {};
};

int Keeper::take_over(Window program_window) {
    static const char* const kNames[kCount] = {"CLIPBOARD", "TARGETS",     "TIMESTAMP", "MULTIPLE",
                                               "ATOM_PAIR", "INCR",        "UTF8_STRING", "TEXT",
                                               "text/plain;charset=utf-8", "QUORVEL_KEEPER_TIME"};
    if (!XInternAtoms(display_, const_cast<char**>(kNames), kCount, False, atoms_)) return kKeeperFailed;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    // The time of the takeover, from the server (a selection is never taken at CurrentTime).
    XSelectInput(display_, window_, PropertyChangeMask);
    XChangeProperty(display_, window_, atoms_[kKeeperTime], XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent stamped;
    XWindowEvent(display_, window_, PropertyChangeMask, &stamped);
    acquired_ = stamped.xproperty.time;

    // Something copied since the program took the clipboard stays there; so
    // does one copied between this look and the takeover, which then fails:
    // the server refuses a takeover older than the selection's last change.
    const Window owner = XGetSelectionOwner(display_, atoms_[kClipboard]);
    if (owner != None && owner != program_window) return kKeeperDone;
    XSetSelectionOwner(display_, atoms_[kClipboard], window_, acquired_);
    const Window now = XGetSelectionOwner(display_, atoms_[kClipboard]);
    if (now == window_) {
        owner_ = true;
        return -1;
    }
    return now != None && now != program_window ? kKeeperDone : kKeeperFailed;
}

int Keeper::serve() {
    const int connection = ConnectionNumber(display_);
    for (;;) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
            else if (event.type == SelectionClear && event.xselectionclear.selection == atoms_[kClipboard]) owner_ = false;
            else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) property_deleted(event.xproperty);
        }
        const long now = seconds_now();
        for (Transfer& transfer : transfers_)
            if (transfer.running && now - transfer.active > kTransferIdleSeconds) transfer.running = false;
        // Once something else was copied, the transfers already begun are finished, and nothing more is offered.
        if (!owner_ && running_transfers() == 0) return kKeeperDone;
        pollfd readable{connection, POLLIN, 0};
        poll(&readable, 1, running_transfers() > 0 ? 1000 : -1);
    }
}

int Keeper::running_transfers() const {
    int running = 0;
    for (const Transfer& transfer : transfers_) running += transfer.running ? 1 : 0;
    return running;
}

void Keeper::answer(const XSelectionRequestEvent& request) {
    XSelectionEvent notice{};
    notice.type = SelectionNotify;
    notice.display = request.display;
    notice.requestor = request.requestor;
    notice.selection = request.selection;
    notice.target = request.target;
    notice.time = request.time;
    notice.property = None;
    // A request made before the takeover (by the server's clock) is not this owner's to answer.
    const bool in_time = request.time == CurrentTime || static_cast<std::int32_t>(request.time - acquired_) >= 0;
    if (owner_ && in_time && request.selection == atoms_[kClipboard]) {
        if (request.target == atoms_[kMultiple]) {
            if (request.property != None && convert_each(request.requestor, request.property))
                notice.property = request.property;
        } else {
            // A requestor of the oldest kind names no property: the target's name serves.
            const Atom property = request.property != None ? request.property : request.target;
            if (convert(request.requestor, request.target, property)) notice.property = property;
        }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notice));
    XFlush(display_);
}

bool Keeper::convert(Window requestor, Atom target, Atom property) {
    if (target == atoms_[kTargets]) {
        const Atom targets[] = {atoms_[kTargets], atoms_[kTimestamp],     atoms_[kMultiple], atoms_[kUtf8],
                                atoms_[kText],    atoms_[kTextPlainUtf8], XA_STRING};
        XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), sizeof targets / sizeof targets[0]);
        return true;
    }
    if (target == atoms_[kTimestamp]) {
        const long time = static_cast<long>(acquired_);
        XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        return true;
    }
    if (target == atoms_[kUtf8] || target == atoms_[kText])
        return send(requestor, property, atoms_[kUtf8], text_, size_);
    if (target == atoms_[kTextPlainUtf8]) return send(requestor, property, target, text_, size_);
    if (target == XA_STRING) {
        std::size_t size = 0;
        const unsigned char* text = latin1(size);
        return text && send(requestor, property, XA_STRING, text, size);
    }
    return false;
}

// MULTIPLE: the property holds (target, property) pairs; each is converted,
// and a pair that cannot be has its property replaced by None.
bool Keeper::convert_each(Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* pairs = nullptr;
    constexpr long kMaxPairs = 256;
    if (XGetWindowProperty(display_, requestor, property, 0, 2 * kMaxPairs, False, AnyPropertyType, &type, &format,
                           &count, &after, &pairs) != Success)
        return false;
    const bool valid = pairs && format == 32 && count % 2 == 0 && after == 0;
    if (valid) {
        // 32-bit items come as longs.
        auto* items = reinterpret_cast<long*>(pairs);
        for (unsigned long i = 0; i < count; i += 2) {
            const Atom target = static_cast<Atom>(items[i]);
            const Atom into = static_cast<Atom>(items[i + 1]);
            if (target == atoms_[kMultiple] || into == None || !convert(requestor, target, into)) items[i + 1] = None;
        }
        XChangeProperty(display_, requestor, property, type, 32, PropModeReplace, pairs, static_cast<int>(count));
    }
    if (pairs) XFree(pairs);
    return valid;
}

bool Keeper::send(Window requestor, Atom property, Atom type, const unsigned char* data, std::size_t size) {
    if (size <= kPiece) {
        XChangeProperty(display_, requestor, property, type, 8, PropModeReplace, data, static_cast<int>(size));
        return true;
    }
    Transfer* free_slot = nullptr;
    for (Transfer& transfer : transfers_) {
        if (!transfer.running) free_slot = &transfer;
        // A requestor asking again into the same property starts over.
        else if (transfer.window == requestor && transfer.property == property) transfer.running = false, free_slot = &transfer;
    }
    if (!free_slot) return false;
    // Each deletion of the property by the requestor asks for the next piece.
    XSelectInput(display_, requestor, PropertyChangeMask);
    const long total = static_cast<long>(size);
    XChangeProperty(display_, requestor, property, atoms_[kIncr], 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&total), 1);
    *free_slot = Transfer{true, requestor, property, type, data, size, 0, seconds_now()};
    return true;
}

void Keeper::property_deleted(const XPropertyEvent& event) {
    for (Transfer& transfer : transfers_) {
        if (!transfer.running || transfer.window != event.window || transfer.property != event.atom) continue;
        // The pieces, then an empty one for the end.
        const std::size_t piece = transfer.size - transfer.sent < kPiece ? transfer.size - transfer.sent : kPiece;
        XChangeProperty(display_, transfer.window, transfer.property, transfer.type, 8, PropModeReplace,
                        transfer.data + transfer.sent, static_cast<int>(piece));
        XFlush(display_);
        if (piece == 0) transfer.running = false;
        transfer.sent += piece;
        transfer.active = seconds_now();
        return;
    }
}

const unsigned char* Keeper::latin1(std::size_t& size) {
    if (!latin1_) {
        // Four bytes of UTF-8 give at most ten ("\U0001f600"); the text is at most kKeptTextLimit.
        latin1_ = static_cast<unsigned char*>(malloc(size_ / 4 * 10 + 16));
        if (!latin1_) return nullptr;
        for (std::size_t at = 0; at < size_;) at += latin1_of(text_ + at, size_ - at, latin1_, latin1_size_);
    }
    size = latin1_size_;
    return latin1_;
}

// The display went (the X server ended, the session closed): nothing is left to keep.
int display_gone(Display*) { _exit(kKeeperDone); }
// A requestor's window that went away while it was being answered.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace
}  // namespace quorvel::keeper

int main(int argc, char** argv) {
    using namespace quorvel::keeper;
    unsigned long long program_window = 0, size = 0;
    if (argc != 3 || !decimal(argv[1], program_window) || !decimal(argv[2], size)) return kKeeperBadArguments;
    if (size > kKeptTextLimit) return kKeeperFailed;
    // Nothing of the program that started it stays open here; the keeper
    // outlives the program's terminal and keeps no folder in use.
    close_range(3, ~0U, 0);
    setsid();
    if (chdir("/") != 0) return kKeeperFailed;
    // Only the whole text is offered: a program that ended during the write leaves less than it announced.
    unsigned char* text = read_whole_text(static_cast<std::size_t>(size));
    if (!text) return kKeeperFailed;

    XSetIOErrorHandler(display_gone);
    XSetErrorHandler(ignore_error);
    Display* display = XOpenDisplay(nullptr);
    int status = kKeeperFailed;
    if (display) {
        Keeper keeper(display, text, static_cast<std::size_t>(size));
        status = keeper.take_over(static_cast<Window>(program_window));
        if (status < 0) status = keeper.serve();
        // Waits until the server has taken all that was sent (the last piece
        // of a large text): the connection's end could overtake it.
        XCloseDisplay(display);
    }
    free(text);
    return status;
}
