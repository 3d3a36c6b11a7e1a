#pragma once
// A desktop for dictating into: a private X server, a private PulseAudio
// server whose microphone is a pipe the test speaks into, the program (its
// test build) with the phrases speech model and an en→de pack made on the
// spot, and the entry window a user types into. Shared by the GUI tests and
// the benchmark, built with quorvel_desktop_program (tests/CMakeLists.txt).

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "audio/pulse_server.hpp"
#include "keeper/clipboard_keeper.hpp"
#include "shell/gui_session.hpp"
#include "shell/plugins.hpp"
#include "support/eventually.hpp"
#include "translate/pack_fixture.hpp"

// Xlib comes with this one: after the headers above.
#include "shell/desktop.hpp"

// Xlib last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quorvel::testing {

inline long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The entry window (a program of its own) and what it reports.
class EntryWindow {
public:
    EntryWindow(const std::string& display) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env = current_environment();
        env.push_back("DISPLAY=" + display);
        pid_ = spawn_with_fds({QUORVEL_ENTRY_WINDOW}, env, {{in[0], 0}, {out[1], 1}});
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buffer;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                buffer.append(chunk, n);
                for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                    auto json = parse_json_strict(buffer.substr(0, end));
                    buffer.erase(0, end + 1);
                    if (!json) continue;
                    std::lock_guard lock(mutex_);
                    lines_.push_back(*json);
                    changed_.notify_all();
                }
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~EntryWindow() {
        if (input_ >= 0) ::close(input_);
        stop_process(pid_);
        if (reader_.joinable()) reader_.join();
    }

    // The window's X id once it is shown (0 after `timeout`, or when the program has ended).
    unsigned long xid(std::chrono::milliseconds timeout = kHangGuard) {
        const Json ready = wait([](const Json& j) { return j["event"] == "ready"; }, timeout);
        return ready.is_null() ? 0 : ready["xid"].get<unsigned long>();
    }
    // The first change after `after_ns` that makes the entry read `text`: its time, or -1.
    long long wait_for_text(const std::string& text, long long after_ns, std::chrono::milliseconds timeout = kHangGuard) {
        return wait_for_change([&](const std::string& now) { return now == text; }, after_ns, timeout);
    }
    // As wait_for_text, but spaces around the words do not count: a Space
    // key held while the words are typed repeats into the window too.
    long long wait_for_words(const std::string& words, long long after_ns, std::chrono::milliseconds timeout = kHangGuard) {
        return wait_for_change(
            [&](const std::string& now) {
                const std::size_t begin = now.find_first_not_of(' ');
                return begin != std::string::npos && now.substr(begin, now.find_last_not_of(' ') + 1 - begin) == words;
            },
            after_ns, timeout);
    }
    std::string last_text() {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if ((*it)["event"] == "text") return (*it)["text"];
        return "";
    }
    // Every line the window printed, oldest first: for failure messages.
    std::string history() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const Json& line : lines_) out += line.dump() + "\n";
        return out;
    }
    void clear() {
        const std::string line = "clear\n";
        if (::write(input_, line.data(), line.size()) < 0) return;
    }

private:
    template <class Reads>
    long long wait_for_change(Reads reads, long long after_ns, std::chrono::milliseconds timeout) {
        const Json found = wait(
            [&](const Json& j) {
                return j["event"] == "text" && j["at_ns"].get<long long>() > after_ns && reads(j["text"].get<std::string>());
            },
            timeout);
        return found.is_null() ? -1 : found["at_ns"].get<long long>();
    }
    template <class Match>
    Json wait(Match match, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        Json found = nullptr;
        changed_.wait_for(lock, timeout, [&] {
            for (const Json& line : lines_)
                if (match(line)) {
                    found = line;
                    return true;
                }
            return ended_;
        });
        return found;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> lines_;
    bool ended_ = false;  // its output has closed
};

// Speech as the microphone hears it: 16 kHz mono 16-bit samples of `phrase`
// spoken by espeak-ng, with `lead` seconds of silence before and `tail` after.
// Empty when espeak-ng or sox is missing.
inline std::string spoken_pcm(const std::filesystem::path& folder, const std::string& phrase, double lead, double tail) {
    const std::string wav = (folder / "phrase.wav").string(), raw = (folder / "phrase.raw").string();
    if (!run_quietly({"espeak-ng", "-v", "en-us", "-w", wav, phrase})) return {};
    if (!run_quietly({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw, "pad",
                      std::to_string(lead), std::to_string(tail)}))
        return {};
    std::ifstream in(raw, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The clipboard's text on `display`, as xclip reads it ("" when none).
inline std::string clipboard_text(const std::string& display) {
    std::string out;
    if (FILE* pipe = ::popen(("DISPLAY=" + display + " timeout 5 xclip -o -selection clipboard 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// How many programs record from the test's audio server.
inline int recording_streams(const std::string& pulse_address) {
    int count = -1;
    if (FILE* pipe = ::popen(("pactl -s '" + pulse_address + "' list short source-outputs 2>/dev/null").c_str(), "r")) {
        count = 0;
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) ++count;
        ::pclose(pipe);
    }
    return count;
}

// The program's clipboard keepers running on `display`.
inline int clipboard_keepers(const std::string& display) {
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    int count = 0;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string command = read(process.path() / "cmdline");
        const std::string environment = '\0' + read(process.path() / "environ");
        const std::filesystem::path program = command.substr(0, command.find('\0'));
        if (program.filename() == keeper::kClipboardKeeperProgram &&
            environment.find('\0' + ("DISPLAY=" + display) + '\0') != std::string::npos)
            ++count;
    }
    return count;
}

class Desktop {
public:
    // Empty when everything runs; else what is missing or failed. With
    // `window_manager`, Openbox manages the windows.
    std::string start(bool window_manager = false) {
        if (!PulseServer::binary()) return "the pulseaudio program is not installed";
        if (xvfb.display().empty()) return "Xvfb did not start";
        if (window_manager) {
            // Openbox's own settings, without its Alt+Space (the window menu), as the README tells users.
            const auto config = home.path() / "openbox" / ".config" / "openbox";
            std::filesystem::create_directories(config);
            std::ifstream in("/etc/xdg/openbox/rc.xml");
            std::string rc(std::istreambuf_iterator<char>(in), {});
            const std::size_t bind = rc.find("<keybind key=\"A-space\">");
            const std::size_t end = rc.find("</keybind>", bind);
            if (bind == std::string::npos || end == std::string::npos) return "no Alt+Space in /etc/xdg/openbox/rc.xml";
            rc.erase(bind, end + std::string("</keybind>").size() - bind);
            write_file(config / "rc.xml", rc);
            manager = std::make_unique<WindowManager>(xvfb.display(), home.path() / "openbox");
            if (!manager->ready()) return "openbox did not start (scripts/install-deps.sh installs it)";
        }
        if (std::string failure = pulse.start("s16le", 16000, 1); !failure.empty()) return failure;
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display) return "cannot open the test display";

        // Keep the microphone pipe open with silence between utterances, so the source never stalls.
        // The pipe source makes it once its module is loaded.
        if (!eventually([&] { return (fifo_ = ::open(pulse.fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
            return "cannot open the microphone pipe:\n" + pulse.log();
        feeder_ = std::thread([this] { feed(); });

        const auto data = home.path() / "data" / "com.zelvar.quorveltranslator";
        std::filesystem::create_directories(data / "models" / "packs");
        std::filesystem::copy_file(NEEDLE_PHRASES_MODEL_FILE, data / "models" / "quorvel.nmod");
        // An en→de pack whose "translation" is the text after the piece "Grüße".
        const auto pack = data / "models" / "packs" / "en_de";
        std::filesystem::create_directories(pack);
        train_tokenizer(pack / "sentencepiece.model",
                        {"Turn on the kitchen light.", "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz .,?!'"},
                        {"Grüße"});
        write_copy_model_for(pack / "model", pack / "sentencepiece.model");
        write_file(pack / "metadata.json", "{\"source_prefix\": \"Grüße\"}");

        entry = std::make_unique<EntryWindow>(xvfb.display());
        entry_xid = entry->xid();
        if (!entry_xid) return "the entry window did not show";

        std::vector<std::string> environment = program_environment;
        environment.push_back("PULSE_SERVER=" + pulse.address());
        program = std::make_unique<ProgramSession>(xvfb.display(), home, environment);
        if (!program->wait_ready()) return "the program did not start:\n" + program->stderr_text();
        if (!model_ready()) return "the speech model did not load:\n" + program->stderr_text();
        if (!focus_entry()) return "the entry window did not take the focus";
        return {};
    }

    ~Desktop() {
        stopping_ = true;
        if (feeder_.joinable()) feeder_.join();
        if (fifo_ >= 0) ::close(fifo_);
        program.reset();
        entry.reset();
        manager.reset();
        if (display) XCloseDisplay(display);
    }

    // The window manager's own window (it names it on the root), or 0.
    unsigned long window_manager_window() {
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long window = 0;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            data && count == 1)
            window = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return window;
    }

    // A click of the first mouse button at (x, y) on the screen.
    void click(int x, int y) {
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
        XTestFakeButtonEvent(display, 1, True, 0);
        XTestFakeButtonEvent(display, 1, False, 0);
        XSync(display, False);
    }

    bool model_ready() {
        bool ready = false;
        eventually([&] {
            const Json answer = program->request(
                Json{{"op", "eval"}, {"window", "main"}, {"js", "const { invoke } = await import('/assets/event-RshfDNcB.js');"
                                                                "return await invoke('get_status');"}});
            ready = answer.value("value", Json()).is_object() && answer["value"].value("quorvel_ready", false);
            return ready || program->ended();
        });
        return ready;
    }

    // Gives the entry window the input focus (there is no window manager).
    bool focus_entry() { return focus(entry_xid); }
    bool focus(unsigned long xid) {
        return eventually([&] {
            if (focused() == xid) return true;
            XSetInputFocus(display, xid, RevertToParent, CurrentTime);
            XSync(display, False);
            return false;
        });
    }
    // A shown top-level window whose WM_CLASS instance is `instance`, or 0.
    unsigned long find_window(const std::string& instance) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        unsigned long found = 0;
        if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            XClassHint hint{};
            if (!XGetClassHint(display, children[i], &hint)) continue;
            if (hint.res_name && instance == hint.res_name) found = children[i];
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (children) XFree(children);
        return found;
    }
    unsigned long focused() {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return focus;
    }

    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, 0);
        XSync(display, False);
    }

    // Speaks `pcm` into the microphone at its real pace; returns when it is all written.
    void speak(const std::string& pcm) {
        std::unique_lock lock(mutex_);
        speech_ = pcm;
        spoken_ = 0;
        done_.wait(lock, [&] { return spoken_ >= speech_.size(); });
    }

    Xvfb xvfb;
    PulseServer pulse;
    TempDir home;
    std::unique_ptr<WindowManager> manager;
    Display* display = nullptr;
    std::unique_ptr<EntryWindow> entry;
    unsigned long entry_xid = 0;
    std::unique_ptr<ProgramSession> program;
    // NAME=VALUE entries for the program's environment, set before start().
    std::vector<std::string> program_environment;

private:
    // 20 ms of audio every 20 ms: the speech when there is some, else
    // silence, which is dropped when the pipe is full (nobody records).
    void feed() {
        constexpr std::size_t kBlock = 640;  // 20 ms of 16-bit samples at 16 kHz
        auto next = std::chrono::steady_clock::now();
        while (!stopping_) {
            std::string block;
            bool speech = false;
            {
                std::lock_guard lock(mutex_);
                if (spoken_ < speech_.size()) {
                    block = speech_.substr(spoken_, kBlock);
                    speech = true;
                }
            }
            if (block.size() < kBlock) block.append(kBlock - block.size(), '\0');
            const ssize_t written = ::write(fifo_, block.data(), block.size());
            if (speech && written > 0) {
                std::lock_guard lock(mutex_);
                spoken_ += std::min<std::size_t>(static_cast<std::size_t>(written), kBlock);
                if (spoken_ >= speech_.size()) done_.notify_all();
            }
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }

    int fifo_ = -1;
    std::thread feeder_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    std::string speech_;
    std::size_t spoken_ = 0;
};

}  // namespace quorvel::testing
