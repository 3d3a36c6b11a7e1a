// How long after the key release the dictated text arrives in the focused
// application, and what that time is made of. The program runs on a private
// desktop (Xvfb, PulseAudio with a pipe source, the phrases speech model, an
// en→de pack made here); the entry window of another program holds the
// focus. For each mode, several dictations of one phrase are timed from the
// moment Space goes up to the entry's change:
//   release seen  the shortcut plugin's 50 ms key-state polling
//   engine        the engine's work after the release (the remainder's step
//                 and the final stop), timed on the same audio in this process;
//                 the keys go up 0.3 s after the last word, before the
//                 engine's own end-of-utterance pause
//   translation   the same translation through the program's translate_text
//                 command right after each dictation (the pack is loaded)
//   paste wait    the fixed 40 ms between the clipboard write and Ctrl+V
//   program       what is left: the program's own share
// Run: <build>/bench/dictation/dictation_bench [repetitions]

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <unistd.h>
#include <numeric>

#include "dictation/desktop.hpp"
#include "speech/engine_binding.hpp"
#include "translate/translation_jobs.hpp"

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

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long long realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

struct Round {
    double working = 0;      // release → the dictation window heard "working" (the engine's last answer is in)
    double total = 0;        // release → text in the entry
    double release = 0;      // release → the program's release handler ran
    double translation = 0;  // the program's translate_text right afterwards, same text and pack
};

std::vector<float> floats_of(const std::string& pcm) {
    std::vector<float> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, pcm.data() + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    TempDir scratch;
    // Released 0.3 s after the last word: the engine has not closed the utterance yet.
    const std::string pcm = spoken_pcm(scratch.path(), "turn on the kitchen light", 1.0, 0.3);
    if (pcm.empty()) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }
    Desktop desktop;
    if (std::string failure = desktop.start(); !failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }

    // The dictation window's page notes when each "dictation" event arrives (wall clock, ms).
    desktop.program->eval("widget", R"(
        const { listen } = await import('/assets/event-RshfDNcB.js');
        window.__marks = [];
        await listen('dictation', (e) => window.__marks.push([e.payload.phase, performance.timeOrigin + performance.now()]));
        return 1;)");

    // Release to text in the entry, through the running program.
    auto dictate = [&](bool translated, const std::string& expected) -> std::optional<Round> {
        desktop.entry->clear();
        desktop.program->eval("widget", "window.__marks = []; return 1;");
        desktop.key(XK_Alt_L, true);
        if (translated) desktop.key(XK_Shift_L, true);
        desktop.key(XK_space, true);
        if (desktop.program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}}).is_null()) return std::nullopt;
        desktop.speak(pcm);
        const long long released = monotonic_ns(), released_wall = realtime_ns();
        desktop.key(XK_space, false);
        const bool seen = !desktop.program->wait_notice(Json{{"event", "shortcut"}, {"state", "released"}}, 5s).is_null();
        const long long handled = monotonic_ns();
        if (translated) desktop.key(XK_Shift_L, false);
        desktop.key(XK_Alt_L, false);
        // The entry is emptied behind the program's back: a dictation that follows the last one's
        // sentence comes with its space before it.
        const long long arrived = desktop.entry->wait_for_words(expected, released);
        if (!seen || arrived < 0) return std::nullopt;
        std::this_thread::sleep_for(1500ms);  // the clipboard is put back and the window hidden
        double translation = 0;
        if (translated) {
            const Json took = desktop.program->eval("main", R"(
                const { invoke } = await import('/assets/event-RshfDNcB.js');
                const start = performance.now();
                await invoke('translate_text', { text: 'Turn on the kitchen light.', from: 'en', to: 'de' });
                return performance.now() - start;)");
            translation = took.is_number() ? took.get<double>() : 0;
        }
        double working = 0;
        const Json marks = desktop.program->eval("widget", "return window.__marks;");
        for (const Json& mark : marks)
            if (mark[0] == "working") working = mark[1].get<double>() - released_wall / 1e6;
        return Round{working, (arrived - released) / 1e6, (handled - released) / 1e6, translation};
    };

    std::vector<Round> spoken, translated;
    for (int i = 0; i < repetitions + 1; ++i) {  // the first of each is a warm-up (it loads the pack)
        auto s = dictate(false, "Turn on the kitchen light.");
        auto t = dictate(true, "Grüße Turn on the kitchen light.");
        if (!s || !t) {
            std::fprintf(stderr, "a dictation did not arrive (typed: %s)\n%s\n", desktop.entry->last_text().c_str(),
                         desktop.program->stderr_text().c_str());
            return 1;
        }
        if (i == 0) continue;
        spoken.push_back(*s);
        translated.push_back(*t);
    }

    // The same engine work in this process: one-second steps of the same
    // audio while "held", then what follows the release.
    auto stt = start_worker<SpeechEngine>("stt", [] { return SpeechEngine{}; });
    std::ifstream model_in(NEEDLE_PHRASES_MODEL_FILE, std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(model_in)), {});
    auto loaded = run_job(stt, [&](SpeechEngine& engine) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(model.data());
        engine.model->set_loaded(entry_points(engine).load(bytes, model.size()) >= 0);
        return engine.loaded();
    });
    if (!loaded || !*loaded) {
        std::fprintf(stderr, "the speech model did not load\n");
        return 1;
    }
    const std::vector<float> samples = floats_of(pcm);
    std::vector<double> engine_after_release;
    for (int i = 0; i < repetitions; ++i) {
        (void)stop_stream_job(stt);
        std::size_t at = 0;
        for (; at + 16000 <= samples.size(); at += 16000)
            (void)stream_step_job(stt, std::vector<float>(samples.begin() + at, samples.begin() + at + 16000), "en");
        const auto start = std::chrono::steady_clock::now();
        std::string heard;
        if (samples.size() - at > 1600) {
            auto step = stream_step_job(stt, std::vector<float>(samples.begin() + at, samples.end()), "en");
            if (step) heard += step->text;
        }
        auto last = stop_stream_job(stt);
        engine_after_release.push_back(ms_since(start));
        if (!last) std::fprintf(stderr, "engine: %s\n", last.error().text().c_str());
        else if (i == 0) std::printf("engine heard after the release: \"%s\"\n", (heard + last->text).c_str());
    }

    const double engine = median(engine_after_release), paste_wait = 40.0;
    std::printf("dictation: key release to text in the focused entry, median of %d (ms)\n", repetitions);
    std::printf("%-11s %8s %13s %8s %12s %11s %8s   %s\n", "mode", "total", "release seen", "engine", "translation",
                "paste wait", "program", "(program: release seen to \"working\" less engine / after \"working\")");
    for (const auto& [name, rounds, translated_mode] :
         {std::tuple{"spoken", &spoken, false}, std::tuple{"translated", &translated, true}}) {
        std::vector<double> totals, releases, translations, before, after;
        for (const Round& r : *rounds) {
            totals.push_back(r.total);
            releases.push_back(r.release);
            translations.push_back(r.translation);
            before.push_back(r.working - r.release - engine);
            after.push_back(r.total - r.working - (translated_mode ? r.translation : 0.0) - paste_wait);
        }
        const double total = median(totals), release = median(releases);
        const double t = translated_mode ? median(translations) : 0.0;
        std::printf("%-11s %8.1f %13.1f %8.1f %12.1f %11.1f %8.1f   (%.1f / %.1f)\n", name, total, release, engine, t,
                    paste_wait, total - release - engine - t - paste_wait, median(before), median(after));
    }
    std::printf("(after the text arrives, the paste waits a further 400 ms before it puts the clipboard back)\n");
    return 0;
}
