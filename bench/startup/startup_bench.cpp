// Start-up time as a user sees it: from starting the program to its first view
// on the screen (the setup view of a fresh data folder), beside a bare
// WebKitGTK window loading a blank page. Each round starts the program on a
// private Xvfb with a fresh home folder and watches the screen's pixels until
// the window shows its content: for the program, the drawn setup view (text,
// so many colours); for the bare page, a window area that is all white.
//
// A third figure shows the same setup view as a static file in the bare window,
// which tells the program's own cost apart from the cost of drawing the page.
// For the program it also reports its first painted frame: the window in the
// page's own background colour (light scheme), and whether a white window was
// ever seen before it.
//
//   startup_bench [rounds]      (default 7; prints the median and the range)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 150; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = name == "WAYLAND_DISPLAY";
        for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The mapped top-level window titled `title`, or 0.
Window find_window(Display* display, const std::string& title) {
    Window root, parent, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        char* name = nullptr;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// The colours on the screen of a band of the window, rows 24 to 72, where the
// setup view's heading is drawn (a small read, so that watching the screen
// hardly loads the X server).
std::set<unsigned long> colours(Display* display, Window window) {
    std::set<unsigned long> seen;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.height < 72) return seen;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 24, &x, &y, &child);
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, attributes.width, 48, AllPlanes, ZPixmap);
    if (!image) return seen;
    for (int row = 0; row < image->height; ++row)
        for (int column = 0; column < image->width; ++column) seen.insert(XGetPixel(image, column, row) & 0xffffff);
    XDestroyImage(image);
    return seen;
}

constexpr unsigned long kWhite = 0xffffff;
constexpr unsigned long kPageBackground = 0xf5f5f7;  // the main page's --bg, light scheme

struct Round {
    std::optional<double> painted;  // first frame in the page's background colour
    std::optional<double> shown;    // `shown` held
    bool white = false;             // an all-white window was seen before the first painted frame
};

// Starts `program` and times it until `shown` holds for its window's colours.
Round round_trip(Display* display, const std::string& display_name, const std::string& program,
                 const std::string& title, const std::function<bool(const std::set<unsigned long>&)>& shown,
                 const std::string& page = "") {
    const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                       ("quorvel-startup-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(home);
    const auto env = environment_with({"DISPLAY=" + display_name, "HOME=" + home.string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_CACHE_HOME=" + (home / "cache").string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "BARE_PAGE_URI=" + (page.empty() ? "about:blank" : page)});
    const auto start = Clock::now();
    const pid_t pid = spawn({program}, env);
    Round round;
    Window window = 0;
    const bool verbose = std::getenv("STARTUP_BENCH_VERBOSE") != nullptr;
    std::size_t last_count = 0;
    unsigned long last_first = 0;
    while (Clock::now() - start < 30s) {
        if (!window) {
            window = find_window(display, title);
            if (window && verbose) std::fprintf(stderr, "  %s mapped at %.0f ms\n", title.c_str(), std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        const auto seen = window ? colours(display, window) : std::set<unsigned long>{};
        if (verbose && (seen.size() != last_count || (seen.size() == 1 && *seen.begin() != last_first))) {
            last_count = seen.size();
            last_first = seen.empty() ? 0 : *seen.begin();
            std::fprintf(stderr, "  %zu colours (first %06lx) at %.0f ms\n", seen.size(), seen.empty() ? 0 : *seen.begin(), std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!round.painted && seen.count(kPageBackground)) round.painted = now;
        if (!round.painted && seen.size() == 1 && *seen.begin() == kWhite) round.white = true;
        if (window && shown(seen)) {
            round.shown = now;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    stop(pid);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return round;
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The main page with its script left out and the setup view shown, its style
// sheet beside it (named relative to the file).
bool write_static_setup_view(const std::filesystem::path& folder) {
    std::string page = read_text(std::filesystem::path(QUORVEL_FRONTEND) / "index.html");
    auto drop_tag = [&page](const std::string& opening) {
        const auto at = page.find(opening);
        if (at == std::string::npos) return false;
        page.erase(at, page.find('>', at) + 1 - at);
        return true;
    };
    auto replace = [&page](const std::string& from, const std::string& to) {
        const auto at = page.find(from);
        if (at == std::string::npos) return false;
        page.replace(at, from.size(), to);
        return true;
    };
    if (!drop_tag("<script") || !drop_tag("<link rel=\"modulepreload\"") ||
        !replace("<section id=\"setup\" hidden>", "<section id=\"setup\">") ||
        !replace("href=\"/assets/main-GwTUsy2A.css\"", "href=\"assets/main-GwTUsy2A.css\""))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(folder / "assets", ec);
    std::filesystem::copy_file(std::filesystem::path(QUORVEL_FRONTEND) / "assets" / "main-GwTUsy2A.css",
                               folder / "assets" / "main-GwTUsy2A.css",
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::ofstream out(folder / "index.html", std::ios::trunc);
    out << page;
    return !ec && static_cast<bool>(out);
}

struct Summary {
    double median, low, high;
};
Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                             environment_with({}), fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::string display_name = ":" + number;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return 1;
    // Windows come and go while the tree is read: such errors are expected.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

    // Warm-up: one round of each, not counted (file caches).
    const auto app_shown = [](const std::set<unsigned long>& seen) { return seen.size() >= 10; };
    const auto blank_shown = [](const std::set<unsigned long>& seen) { return seen.size() == 1 && *seen.begin() == kWhite; };
    round_trip(display, display_name, QUORVEL_PROGRAM, "Quorvel Translator", app_shown);
    round_trip(display, display_name, BARE_WEBVIEW, "Bare page", blank_shown);

    // The same bare window showing the setup view's markup and style as a
    // static file (no script, no bridge, no program): what drawing that page's
    // content costs a fresh web process, which a blank page never pays.
    const std::filesystem::path static_dir = std::filesystem::temp_directory_path() /
                                             ("quorvel-startup-page-" + std::to_string(::getpid()));
    if (!write_static_setup_view(static_dir)) {
        std::fprintf(stderr, "could not write the static setup view\n");
        return 1;
    }
    const std::string text_page = "file://" + (static_dir / "index.html").string();

    std::vector<double> app, app_painted, bare, text;
    int white_rounds = 0;
    for (int i = 0; i < rounds; ++i) {
        if (auto t = round_trip(display, display_name, BARE_WEBVIEW, "Bare page", blank_shown).shown) bare.push_back(*t);
        if (auto t = round_trip(display, display_name, BARE_WEBVIEW, "Bare page", app_shown, text_page).shown) text.push_back(*t);
        const Round r = round_trip(display, display_name, QUORVEL_PROGRAM, "Quorvel Translator", app_shown);
        if (r.shown) app.push_back(*r.shown);
        if (r.painted) app_painted.push_back(*r.painted);
        white_rounds += r.white;
    }
    XCloseDisplay(display);
    stop(xvfb);
    std::error_code ec;
    std::filesystem::remove_all(static_dir, ec);
    if (app.empty() || app_painted.empty() || bare.empty() || text.empty()) {
        std::fprintf(stderr, "no view was seen on the screen\n");
        return 1;
    }
    const Summary a = summarise(app), p = summarise(app_painted), b = summarise(bare), t = summarise(text);
    std::printf("start to first view shown, %d rounds (median, range):\n", rounds);
    std::printf("  bare WebKitGTK window, blank page:             %7.1f ms  (%.1f .. %.1f)\n", b.median, b.low, b.high);
    std::printf("  bare WebKitGTK window, static setup view:      %7.1f ms  (%.1f .. %.1f)\n", t.median, t.low, t.high);
    std::printf("  Quorvel Translator, first frame in its colour: %7.1f ms  (%.1f .. %.1f)\n", p.median, p.low, p.high);
    std::printf("  Quorvel Translator, setup view:                %7.1f ms  (%.1f .. %.1f)\n", a.median, a.low, a.high);
    std::printf("  rounds in which the program's window was seen white first: %d of %d\n", white_rounds, rounds);
    std::printf("  ratio to the blank page: %.2f (target: at most 1.20); to the static setup view: %.2f\n",
                a.median / b.median, a.median / t.median);
    return 0;
}
