// The clipboard keeper on an X server of its own: it takes the clipboard over
// from the program (never from another program), answers every text form a
// pasting program asks for, a large text in pieces, and ends once something
// else is copied or the display goes; a text that did not arrive whole is
// never offered.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "keeper/clipboard_keeper.hpp"
#include "shell/gui_session.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// A client of the X server that asks for the clipboard as a pasting program does.
class Requestor {
public:
    explicit Requestor(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        XSync(display_, False);
    }
    ~Requestor() { disconnect(); }
    // Before the display goes: Xlib ends the process on a connection that breaks.
    void disconnect() {
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
    }
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    bool connected() const { return display_ != nullptr; }
    Window window() const { return window_; }
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    Window clipboard_owner() { return XGetSelectionOwner(display_, atom("CLIPBOARD")); }
    // Copies something: this client owns the clipboard from now on.
    void take_clipboard() {
        XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
        XSync(display_, False);
    }

    struct Answer {
        bool given = false;        // converted; false when the owner refused
        std::string type;          // the property's type (of the pieces, when incremental)
        std::string bytes;         // 32-bit items as longs, as Xlib gives them
        bool incremental = false;  // in pieces (INCR)
    };

    // Asks the clipboard's owner for `target`; `after_first_piece` runs once
    // the first piece of an answer in pieces is in.
    Answer ask(const char* target, const std::function<void()>& after_first_piece = {}) {
        const Atom property = atom("QUORVEL_TEST_ANSWER");
        XConvertSelection(display_, atom("CLIPBOARD"), atom(target), property, window_, CurrentTime);
        return answer(property, after_first_piece);
    }

    // MULTIPLE: each (target, property) pair converted at once. The pairs as
    // the owner left them, and the answer in each pair's property.
    std::vector<std::pair<Atom, Answer>> ask_each(const std::vector<std::pair<const char*, const char*>>& asked) {
        const Atom pairs_property = atom("QUORVEL_TEST_PAIRS");
        std::vector<long> pairs;
        for (const auto& [target, property] : asked) {
            pairs.push_back(static_cast<long>(atom(target)));
            pairs.push_back(static_cast<long>(atom(property)));
        }
        XChangeProperty(display_, window_, pairs_property, atom("ATOM_PAIR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        XConvertSelection(display_, atom("CLIPBOARD"), atom("MULTIPLE"), pairs_property, window_, CurrentTime);
        XEvent notice;
        std::vector<std::pair<Atom, Answer>> answers;
        if (!next_event(notice, [](const XEvent& e) { return e.type == SelectionNotify; })) {
            ADD_FAILURE() << "the owner never answered";
            return answers;
        }
        if (notice.xselection.property != pairs_property) return answers;
        const Property left = take(pairs_property);
        const auto* items = reinterpret_cast<const long*>(left.bytes.data());
        for (std::size_t i = 1; i < left.bytes.size() / sizeof(long); i += 2) {
            const Atom into = static_cast<Atom>(items[i]);
            Answer given;
            if (into != None) {
                const Property value = take(into);
                given = Answer{true, value.type, value.bytes, false};
            }
            answers.emplace_back(into, given);
        }
        return answers;
    }

    std::string atom_name(Atom atom) {
        char* name = XGetAtomName(display_, atom);
        std::string text = name ? name : "";
        if (name) XFree(name);
        return text;
    }

private:
    struct Property {
        std::string type;
        std::string bytes;
    };

    Answer answer(Atom property, const std::function<void()>& after_first_piece) {
        XEvent notice;
        if (!next_event(notice, [](const XEvent& e) { return e.type == SelectionNotify; })) {
            ADD_FAILURE() << "the owner never answered";
            return {};
        }
        Answer answer;
        if (notice.xselection.property == None) return answer;
        answer.given = true;
        Property first = take(property);
        answer.type = first.type;
        answer.bytes = first.bytes;
        if (first.type != "INCR") return answer;
        // Each deletion of the property (by take) asks for the next piece; an empty one ends.
        answer.incremental = true;
        answer.bytes.clear();
        for (bool first_piece = true;; first_piece = false) {
            XEvent event;
            if (!next_event(event, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
                })) {
                ADD_FAILURE() << "a piece never came";
                return answer;
            }
            const Property piece = take(property);
            answer.type = piece.type;
            if (piece.bytes.empty()) return answer;
            answer.bytes += piece.bytes;
            if (first_piece && after_first_piece) after_first_piece();
        }
    }

    // Reads the property and deletes it.
    Property take(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Property read;
        if (XGetWindowProperty(display_, window_, property, 0, 1L << 24, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success)
            return read;
        if (type != None) read.type = atom_name(type);
        if (data) {
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            read.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
            XFree(data);
        }
        return read;
    }

    bool next_event(XEvent& event, const std::function<bool(const XEvent&)>& wanted) {
        const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < give_up) {
            while (XPending(display_) > 0) {
                XNextEvent(display_, &event);
                if (wanted(event)) return true;
            }
            pollfd readable{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&readable, 1, 100);
        }
        return false;
    }

    Display* display_;
    Window window_ = None;
};

class ClipboardKeeper : public ::testing::Test {
protected:
    void SetUp() override {
        // A keeper that ended before reading its text leaves EPIPE, not the end of the test.
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(paster.connected());
    }

    // Starts the keeper with `arguments` and `text` on its standard input
    // (and `extra` open as descriptor 5); its process id.
    pid_t start_keeper(const std::vector<std::string>& arguments, const std::string& text, int extra = -1) {
        std::vector<std::string> env;
        for (std::string& variable : current_environment())
            if (!variable.starts_with("DISPLAY=")) env.push_back(std::move(variable));
        env.push_back("DISPLAY=" + xvfb.display());
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        std::vector<std::string> argv = {QUORVEL_CLIPBOARD_KEEPER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::pair<int, int>> fds = {{in[0], 0}};
        if (extra >= 0) fds.emplace_back(extra, 5);
        const pid_t keeper = spawn_with_fds(argv, env, fds);
        ::close(in[0]);
        // The keeper reads it all before it goes to the display.
        for (std::size_t done = 0; keeper > 0 && done < text.size();) {
            const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
        return keeper;
    }
    // The keeper for `text`, as the program starts it; it holds the clipboard once this returns.
    pid_t keeper_holding(const std::string& text, Window program_window = None) {
        const pid_t keeper = start_keeper({std::to_string(program_window), std::to_string(text.size())}, text);
        EXPECT_GT(keeper, 0);
        EXPECT_TRUE(eventually([&] { return paster.clipboard_owner() != None && paster.clipboard_owner() != program_window; }))
            << "the keeper did not take the clipboard";
        return keeper;
    }

    Xvfb xvfb;
    Requestor paster{xvfb.display()};
};

TEST_F(ClipboardKeeper, OffersTheTextInEveryTextForm) {
    // Latin-1 for STRING as GTK writes it: other characters as \uXXXX, line ends as "\n", no control characters.
    const std::string text = "h\xc3\xa9llo \xe2\x86\x92 w\xc3\xb6rld \xf0\x9f\x98\x80\r\nline\tend\x01\r";
    const pid_t keeper = keeper_holding(text);
    const struct {
        const char* target;
        const char* type;
        std::string bytes;
    } forms[] = {
        {"UTF8_STRING", "UTF8_STRING", text},
        {"TEXT", "UTF8_STRING", text},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", text},
        {"STRING", "STRING", "h\xe9llo \\u2192 w\xf6rld \\U0001f600\nline\tend\n"},
    };
    for (const auto& [target, type, bytes] : forms) {
        SCOPED_TRACE(target);
        const Requestor::Answer answer = paster.ask(target);
        ASSERT_TRUE(answer.given);
        EXPECT_EQ(answer.type, type);
        EXPECT_EQ(answer.bytes, bytes);
        EXPECT_FALSE(answer.incremental);
    }

    const Requestor::Answer targets = paster.ask("TARGETS");
    ASSERT_TRUE(targets.given);
    EXPECT_EQ(targets.type, "ATOM");
    std::vector<std::string> names;
    for (std::size_t i = 0; i + sizeof(long) <= targets.bytes.size(); i += sizeof(long))
        names.push_back(paster.atom_name(static_cast<Atom>(*reinterpret_cast<const long*>(targets.bytes.data() + i))));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MULTIPLE", "STRING", "TARGETS", "TEXT", "TIMESTAMP", "UTF8_STRING",
                                               "text/plain;charset=utf-8"}));
    EXPECT_FALSE(paster.ask("image/png").given);

    // MULTIPLE: the forms it has, and None for one it has not.
    const auto each = paster.ask_each({{"UTF8_STRING", "QUORVEL_ONE"}, {"image/png", "QUORVEL_TWO"}, {"STRING", "QUORVEL_THREE"}});
    ASSERT_EQ(each.size(), 3u);
    EXPECT_EQ(each[0].second.bytes, text);
    EXPECT_EQ(each[1].first, static_cast<Atom>(None));
    EXPECT_EQ(each[2].second.type, "STRING");

    stop_process(keeper);
}

// A large text goes in pieces (INCR) and arrives byte for byte; one being
// handed out when something else is copied is finished, then the keeper ends.
TEST_F(ClipboardKeeper, ALargeTextArrivesWholeInPiecesAndTheKeeperEndsWhenSomethingElseIsCopied) {
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('!' + (i * 7919 + i / 4099) % 90);
    const pid_t keeper = keeper_holding(text);

    Requestor copier(xvfb.display());
    const Requestor::Answer answer = paster.ask("UTF8_STRING", [&] { copier.take_clipboard(); });
    ASSERT_TRUE(answer.given);
    EXPECT_TRUE(answer.incremental);
    EXPECT_EQ(answer.type, "UTF8_STRING");
    EXPECT_TRUE(answer.bytes == text) << "got " << answer.bytes.size() << " of " << text.size() << " bytes, not the same";

    EXPECT_EQ(wait_exit(keeper, kHangGuard), keeper::kKeeperDone);
    EXPECT_EQ(paster.clipboard_owner(), copier.window());
}

TEST_F(ClipboardKeeper, TakesTheClipboardFromTheProgramOnlyAndEndsWhenTheDisplayGoes) {
    // The program still owns it (the keeper's owner to replace): taken over.
    Requestor program(xvfb.display());
    program.take_clipboard();
    const pid_t keeper = keeper_holding("the user's own text", program.window());
    EXPECT_EQ(paster.ask("UTF8_STRING").bytes, "the user's own text");
    program.disconnect();
    paster.disconnect();
    xvfb.stop();
    EXPECT_EQ(wait_exit(keeper, kHangGuard), keeper::kKeeperDone);
}

TEST_F(ClipboardKeeper, SomethingCopiedAfterTheProgramStays) {
    Requestor program(xvfb.display());
    Requestor other(xvfb.display());
    other.take_clipboard();
    const pid_t keeper = start_keeper({std::to_string(program.window()), "4"}, "text");
    EXPECT_EQ(wait_exit(keeper, kHangGuard), keeper::kKeeperDone);
    EXPECT_EQ(paster.clipboard_owner(), other.window());
}

// A text that did not arrive whole, or arguments the program never gives,
// are not offered: the clipboard stays as it was.
TEST_F(ClipboardKeeper, ATextCutShortOrTooLongOrBadArgumentsOfferNothing) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::string text;
        int status;
    } cases[] = {
        {"cut short", {"0", "40"}, "the first half", keeper::kKeeperFailed},
        {"longer than announced", {"0", "4"}, "the first half", keeper::kKeeperFailed},
        {"nothing of a text", {"0", "4"}, "", keeper::kKeeperFailed},
        {"beyond the limit", {"0", std::to_string(keeper::kKeptTextLimit + 1)}, "", keeper::kKeeperFailed},
        {"a size that is no number", {"0", "4x"}, "text", keeper::kKeeperBadArguments},
        {"a negative window", {"-1", "4"}, "text", keeper::kKeeperBadArguments},
        {"a missing size", {"0"}, "text", keeper::kKeeperBadArguments},
    };
    for (const auto& [what, arguments, text, status] : cases) {
        SCOPED_TRACE(what);
        const pid_t keeper = start_keeper(arguments, text);
        ASSERT_GT(keeper, 0);
        EXPECT_EQ(wait_exit(keeper, kHangGuard), status);
        EXPECT_EQ(paster.clipboard_owner(), static_cast<Window>(None));
    }
}

// The keeper may outlive the program's session: it keeps no folder in use,
// nothing the program had open, and no terminal.
TEST_F(ClipboardKeeper, KeepsNoFolderNorTheProgramsDescriptors) {
    // A descriptor as the program might leave open by mistake: at its own number and at 5.
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);
    const pid_t keeper = start_keeper({"0", "4"}, "text", inherited[1]);
    ::close(inherited[0]);
    ::close(inherited[1]);
    ASSERT_TRUE(eventually([&] { return paster.clipboard_owner() != None; }));
    const std::filesystem::path process = "/proc/" + std::to_string(keeper);
    EXPECT_EQ(std::filesystem::read_symlink(process / "cwd"), "/");
    // Standard input, output and error, and its connection to the display.
    for (const auto& entry : std::filesystem::directory_iterator(process / "fd")) {
        const std::string number = entry.path().filename();
        if (number == "0" || number == "1" || number == "2") continue;
        EXPECT_TRUE(std::filesystem::read_symlink(entry.path()).string().starts_with("socket:"))
            << number << " is open: " << std::filesystem::read_symlink(entry.path());
    }
    EXPECT_EQ(::getsid(keeper), keeper);
    stop_process(keeper);
}

}  // namespace
}  // namespace quorvel::testing
