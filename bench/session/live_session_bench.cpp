// A Live session in real time: a minute of spoken English, then a minute of
// quiet room noise, captured at 48 kHz in 10 ms buffers (a fake microphone
// paced by the clock), through the real speech engine and a language pack
// made on the spot. Reports:
//   - CPU time per second of audio while speech is heard and while it is quiet
//     (the whole process: capture, session, engine, translation);
//   - the delay from the end of each utterance to its "transcript" and
//     "translation" events;
//   - per streaming step, the time the session adds to the engine's own:
//     from the start of the step (its second complete, and the step before
//     shown) to the step's "transcript", minus the engine call;
//   - peak memory (maximum resident set).
//
//   live_session_bench [MODEL_FILE]   (default: the phrases model)

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "audio/fake_audio_host.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/linux_system.hpp"
#include "speech/engine_binding.hpp"
#include "session/recording.hpp"
#include "support/process.hpp"
#include "translate/pack_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::testing;
using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kBuffer = 480;  // 10 ms
const std::vector<std::string> kPhrases{
    "turn on the kitchen light",      "what time is it",           "open the front door",
    "please call my sister tomorrow", "the weather is nice today", "i would like a cup of coffee",
    "where is the train station",     "send the report to the office", "close all the windows",
    "play some music in the living room"};

double ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Events with the time they were sent.
class TimedShell final : public Shell {
public:
    struct Event {
        std::string name;
        Json payload;
        SteadyTime at;
    };
    void emit(std::string_view event, const Json& payload) noexcept override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload, steady_clock::now()});
    }
    void emit_to(std::string_view, std::string_view, const Json&) noexcept override {}
    void emit_lasting(std::string_view event, const Json& payload, const Json&) noexcept override { emit(event, payload); }
    Status create_window(const WindowProperties&) override { return {}; }
    Status show_window(std::string_view) override { return {}; }
    Status hide_window(std::string_view) override { return {}; }
    Status set_window_position(std::string_view, LogicalPosition) override { return {}; }
    Result<std::optional<Monitor>> primary_monitor(std::string_view) override { return std::optional<Monitor>(); }
    void run_on_main(std::function<void()> task) override { task(); }
    void run_on_main_after(std::chrono::milliseconds, std::function<void()>) override {}
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The linked engine, with the time of every stream step recorded.
struct TimedEngine {
    static inline std::mutex mutex;
    static inline std::vector<steady_clock::duration> steps;
    static std::int32_t stream_process(const float* s, std::uint32_t n, const char* l, const void* r, char* out,
                                       std::uint32_t size) {
        const auto start = steady_clock::now();
        std::int32_t code = linked_engine().stream_process(s, n, l, r, out, size);
        std::lock_guard lock(mutex);
        steps.push_back(steady_clock::now() - start);
        return code;
    }
    static const EngineEntryPoints* table() {
        static const EngineEntryPoints t{linked_engine().load, linked_engine().transcribe, stream_process,
                                         linked_engine().stream_stop, linked_engine().last_error};
        return &t;
    }
};

struct Speech {
    std::vector<float> samples;        // 48 kHz mono
    std::vector<double> utterance_end; // seconds into the samples
};

std::vector<float> read_floats(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// At least `seconds` of the phrases, each with 0.3 s before and 1.2 s after.
Speech speak(const TempDir& dir, double seconds) {
    std::vector<std::vector<float>> phrases;
    for (std::size_t i = 0; i < kPhrases.size(); ++i) {
        auto wav = dir / ("p" + std::to_string(i) + ".wav");
        auto raw = dir / ("p" + std::to_string(i) + ".raw");
        if (!run_quietly({"espeak-ng", "-v", "en-us", "-w", wav.string(), kPhrases[i]}) ||
            !run_quietly({"sox", wav.string(), "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t",
                          "raw", raw.string()}))
            return {};
        phrases.push_back(read_floats(raw));
    }
    Speech speech;
    for (std::size_t i = 0; speech.samples.size() < seconds * kRate; ++i) {
        const auto& phrase = phrases[i % phrases.size()];
        speech.samples.insert(speech.samples.end(), static_cast<std::size_t>(0.3 * kRate), 0.0f);
        speech.samples.insert(speech.samples.end(), phrase.begin(), phrase.end());
        speech.utterance_end.push_back(static_cast<double>(speech.samples.size()) / kRate);
        speech.samples.insert(speech.samples.end(), static_cast<std::size_t>(1.2 * kRate), 0.0f);
    }
    return speech;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Summary {
    double mean = 0, median = 0, p95 = 0, max = 0;
    std::size_t n = 0;
};
Summary summarize(std::vector<double> v) {
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    for (double x : v) s.mean += x;
    s.mean /= static_cast<double>(v.size());
    s.median = v[v.size() / 2];
    s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    s.max = v.back();
    return s;
}
void print(const char* what, const Summary& s) {
    std::printf("  %-44s n=%zu mean %.1f  median %.1f  p95 %.1f  max %.1f ms\n", what, s.n, s.mean, s.median, s.p95,
                s.max);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string model_file = argc > 1 ? argv[1] : NEEDLE_PHRASES_MODEL_FILE;
    TempDir dir;
    std::printf("speaking the phrases...\n");
    Speech speech = speak(dir, 60.0);
    if (speech.samples.empty()) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }

    FakePlatform fake;
    TimedShell shell;
    SteadyClock clock;
    FakeAudioHost audio;
    audio.config = {1, kRate, SampleFormat::F32};
    Platform platform = fake.platform();
    platform.shell = &shell;
    platform.clock = &clock;
    platform.audio = &audio;
    App app(platform);
    if (Status ok = setup_app(app); !ok) {
        std::fprintf(stderr, "setup: %s\n", ok.error().text().c_str());
        return 1;
    }
    auto state = app.app_state();
    install_copy_pack(fake.models_dir() / "packs", "en", "de");

    std::ifstream in(model_file, std::ios::binary);
    std::string model((std::istreambuf_iterator<char>(in)), {});
    auto loaded = run_job(state->stt_jobs, [&model](SpeechEngine& engine) {
        engine.entry_points = TimedEngine::table();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(model.data());
        engine.model->set_loaded(entry_points(engine).load(bytes, model.size()) >= 0);
        return engine.loaded();
    });
    if (!loaded || !*loaded) {
        std::fprintf(stderr, "the engine refused %s\n", model_file.c_str());
        return 1;
    }

    if (Status started = start_recording(app, true, false, "en", "de"); !started) {
        std::fprintf(stderr, "start_recording: %s\n", started.error().text().c_str());
        return 1;
    }

    // The capture thread, in real time: speech, then quiet room noise.
    const std::size_t speech_buffers = speech.samples.size() / kBuffer;
    const std::size_t quiet_buffers = 60 * kRate / kBuffer;
    std::vector<SteadyTime> step_ready;  // when a second of audio was complete
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1e-4f, 1e-4f);
    std::vector<float> buffer(kBuffer);
    const SteadyTime t0 = steady_clock::now();
    double cpu_start = cpu_seconds(), cpu_speech = 0;
    std::size_t since_step = 0;
    for (std::size_t k = 0; k < speech_buffers + quiet_buffers; ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(10'000 * (k + 1)));
        if (k < speech_buffers)
            std::copy_n(speech.samples.begin() + static_cast<std::ptrdiff_t>(k * kBuffer), kBuffer, buffer.begin());
        else
            for (float& x : buffer) x = noise(random);
        audio.deliver(SampleBuffer(std::span<const float>(buffer)));
        since_step += kBuffer;
        if (since_step >= kRate) {
            step_ready.push_back(steady_clock::now());
            since_step = 0;
        }
        if (k + 1 == speech_buffers) {
            cpu_speech = cpu_seconds() - cpu_start;
            cpu_start = cpu_seconds();
        }
    }
    const double cpu_quiet = cpu_seconds() - cpu_start;
    stop_recording(app);
    for (int i = 0; i < 600; ++i) {
        bool ended = false;
        for (auto& e : shell.events()) ended = ended || e.name == "session-ended";
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)run_job(state->translate_jobs, [](PackCache&) {});

    // Delays from each utterance's end to the first text that completes it.
    std::vector<TimedShell::Event> transcripts, translations;
    for (auto& e : shell.events()) {
        if (e.name == "transcript" && !e.payload["text"].get<std::string>().empty()) transcripts.push_back(e);
        if (e.name == "translation") translations.push_back(e);
    }
    std::vector<double> to_transcript, to_translation;
    const double speech_seconds = static_cast<double>(speech_buffers * kBuffer) / kRate;
    for (std::size_t i = 0; i < speech.utterance_end.size() && speech.utterance_end[i] <= speech_seconds; ++i) {
        const SteadyTime end = t0 + std::chrono::microseconds(static_cast<long long>(speech.utterance_end[i] * 1e6));
        if (i < transcripts.size()) to_transcript.push_back(ms(transcripts[i].at - end));
        if (i < translations.size()) to_translation.push_back(ms(translations[i].at - end));
    }

    // What the session adds per step: buffer complete → "transcript", minus the engine call.
    std::vector<SteadyTime> step_events;
    for (auto& e : shell.events())
        if (e.name == "transcript" && !e.payload["done"].get<bool>()) step_events.push_back(e.at);
    std::vector<double> added;
    {
        std::lock_guard lock(TimedEngine::mutex);
        const std::size_t n = std::min({step_ready.size(), step_events.size(), TimedEngine::steps.size()});
        for (std::size_t i = 0; i < n; ++i) {
            // A step starts when its second is complete, or when the session is done with the step
            // before (its "transcript"), whichever is later: a slow engine step delays the next.
            const SteadyTime started = i > 0 ? std::max(step_ready[i], step_events[i - 1]) : step_ready[i];
            added.push_back(ms(step_events[i] - started - TimedEngine::steps[i]));
        }
    }
    std::vector<double> engine_ms;
    for (auto d : TimedEngine::steps) engine_ms.push_back(ms(d));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("Live session, %.1f s of speech (%zu utterances) then 60 s of quiet, model %s\n", speech_seconds,
                speech.utterance_end.size(), model_file.c_str());
    std::printf("  CPU per second of audio, speech: %.2f %% of a core\n", 100.0 * cpu_speech / speech_seconds);
    std::printf("  CPU per second of audio, quiet:  %.2f %% of a core (target < 2 %%)\n", 100.0 * cpu_quiet / 60.0);
    print("utterance end -> \"transcript\"", summarize(to_transcript));
    print("utterance end -> \"translation\"", summarize(to_translation));
    print("engine time per step", summarize(engine_ms));
    print("session's own time per step (target < 5 ms)", summarize(added));
    const auto all = shell.events();
    std::printf("  sentences shown %zu, translated %zu, errors %zu\n", transcripts.size(), translations.size(),
                static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](auto& e) { return e.name == "error"; })));
    std::printf("  peak memory (max RSS): %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
