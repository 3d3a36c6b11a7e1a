// How long the program takes to end once asked (its main window closed, or
// SIGTERM), on a private desktop (Xvfb, PulseAudio, the phrases speech
// model), from the request to the process's exit: holding nothing on the
// clipboard, holding a text there with a clipboard manager running (GTK hands
// it over as the main loop ends), and holding one with none running (the
// program starts its keeper and waits until the keeper holds the text).
// Run: <build>/bench/dictation/end_bench [repetitions]

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

#include "dictation/desktop.hpp"
#include "dictation/clipboard_manager.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

enum class Holding { nothing, with_a_manager, with_the_keeper };

// One end of a freshly started program; its time in ms, or nullopt on a failure.
std::optional<double> one_end(Desktop& desktop, Holding holding, bool by_signal) {
    const std::string display = desktop.xvfb.display();
    desktop.program = std::make_unique<ProgramSession>(display, desktop.home,
                                                       std::vector<std::string>{"PULSE_SERVER=" + desktop.pulse.address()});
    if (!desktop.program->wait_ready()) return std::nullopt;
    if (holding != Holding::nothing) {
        desktop.program->eval("main", "const { invoke } = await import('/assets/event-RshfDNcB.js');"
                                      "await invoke('plugin:clipboard-manager|write_text', { text: 'held at the end' });"
                                      "return true;");
        if (!eventually([&] { return clipboard_text(display) == "held at the end"; })) return std::nullopt;
    }
    const auto asked = std::chrono::steady_clock::now();
    if (by_signal) desktop.program->signal(SIGTERM);
    else desktop.program->request(Json{{"op", "close"}, {"window", "main"}});
    if (!desktop.program->wait_exit(60s)) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    if (holding != Holding::nothing && clipboard_text(display) != "held at the end") {
        std::fprintf(stderr, "the clipboard's text went with the program\n");
        return std::nullopt;
    }
    if (holding == Holding::with_the_keeper) {
        // The keeper gives way to the next copy, and ends.
        if (std::FILE* xclip = ::popen(("DISPLAY=" + display + " xclip -i -selection clipboard").c_str(), "w")) {
            std::fputs("copied later", xclip);
            ::pclose(xclip);
        }
        eventually([&] { return clipboard_keepers(display) == 0; });
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Desktop desktop;
    if (std::string failure = desktop.start(); !failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    desktop.program.reset();
    std::printf("from the request to the program's exit, ms (median, slowest of %d)\n", repetitions);
    const struct {
        const char* name;
        Holding holding;
    } rows[] = {{"holding nothing", Holding::nothing},
                {"holding a text, a clipboard manager runs", Holding::with_a_manager},
                {"holding a text, the keeper takes it", Holding::with_the_keeper}};
    for (const auto& row : rows) {
        std::optional<ClipboardManager> manager;
        if (row.holding == Holding::with_a_manager) manager.emplace(desktop.xvfb.display());
        for (const bool by_signal : {false, true}) {
            std::vector<double> times;
            for (int i = 0; i < repetitions; ++i) {
                const auto ms = one_end(desktop, row.holding, by_signal);
                if (!ms) {
                    std::fprintf(stderr, "%s: an end failed\n", row.name);
                    return 1;
                }
                times.push_back(*ms);
            }
            std::printf("  %-44s %-14s %7.0f %7.0f\n", row.name, by_signal ? "SIGTERM" : "window closed", median(times),
                        *std::max_element(times.begin(), times.end()));
            std::fflush(stdout);
        }
    }
    return 0;
}
