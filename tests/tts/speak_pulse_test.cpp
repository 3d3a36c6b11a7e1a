// speak through the real espeak-ng into a private PulseAudio server: the
// sound reaches the null sink, and a stop silences it and leaves no process.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audio/pulse_server.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/linux_process.hpp"
#include "tts/child_processes.hpp"
#include "tts/speech_output.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Records the null sink's monitor: what every stream played to the sink sums to.
class MonitorRecorder {
public:
    // Opens a mono 16 kHz recording stream. On failure `stream_` stays null and `failure_` holds
    // the reason, so check `failure()` before calling `next_peak()`, which hands the stream
    // straight to PulseAudio.
    explicit MonitorRecorder(const std::string& server) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.fragsize = kChunk * sizeof(std::int16_t);  // deliver every 50 ms
        int error = 0;
        stream_ = pa_simple_new(server.c_str(), "quorvel-speech-test", PA_STREAM_RECORD, "null.monitor", "monitor",
                                &format, nullptr, &attributes, &error);
        if (!stream_) failure_ = pa_strerror(error);
    }
    ~MonitorRecorder() {
        if (stream_) pa_simple_free(stream_);
    }
    const std::string& failure() const { return failure_; }

    // The loudest sample of the next 50 ms, or nothing when reading fails.
    std::optional<int> next_peak() {
        // The read blocks until the whole buffer is filled, so the loops that call this are paced
        // by the audio and need no sleep.
        std::int16_t samples[kChunk];
        int error = 0;
        if (pa_simple_read(stream_, samples, sizeof samples, &error) < 0) return std::nullopt;
        int peak = 0;
        // Widened to int because the magnitude of -32768 is 32768, one more than int16_t can hold.
        for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
        return peak;
    }

private:
    // In samples: 800 at 16000 per second is 50 ms, or 1600 bytes of 16-bit mono. The test's count
    // of six silent chunks relies on this length.
    static constexpr std::size_t kChunk = 800;
    pa_simple* stream_ = nullptr;
    std::string failure_;
};

// Zombies count too, since `children()` lists them with state 'Z'; an empty result therefore means
// reaped, not merely ended.
std::vector<Child> synthesizers() {
    std::vector<Child> found;
    for (const Child& c : children())
        if (c.name == "espeak-ng") found.push_back(c);
    return found;
}

TEST(SpeakThroughPulseAudio, SoundArrivesAndStopSilencesIt) {
    PosixProcessLauncher launcher;
    if (!PulseServer::binary()) GTEST_SKIP() << "the pulseaudio program is not installed";
    if (!launcher.find_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
    ignore_write_failure_signals();

    PulseServer server;
    const std::string failure = server.start("s16le", 16000, 1);
    ASSERT_TRUE(failure.empty()) << failure;
    // Set before `speak`, so that the espeak-ng it starts inherits the private server's address.
    ScopedEnv pulse("PULSE_SERVER", server.address());
    // Recording begins before the speech does, so its first sounds are not missed.
    MonitorRecorder monitor(server.address());
    ASSERT_TRUE(monitor.failure().empty()) << monitor.failure() << "\n" << server.log();

    App app{Platform{nullptr, nullptr, &launcher}};
    auto state = std::make_shared<AppState>();
    app.manage(state);

    auto answer = speak(app, "This sentence is long enough to be still speaking when the test stops it. "
                             "It goes on for a good while, one word after another, so there is time to listen.",
                        "en");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, nullptr) << "an English voice was chosen";

    // Speech: a loud 50 ms within 15 s.
    bool heard = false;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; !heard && std::chrono::steady_clock::now() < deadline;) {
        auto peak = monitor.next_peak();
        ASSERT_TRUE(peak) << "reading the monitor failed";
        // Samples reach 32768, so 1000 is about 3% of full scale.
        heard = *peak > 1000;
    }
    ASSERT_TRUE(heard) << "no sound reached the null sink\n" << server.log();
    // The stop proves something only if the speech has not already run out by itself.
    ASSERT_EQ(synthesizers().size(), 1u) << "espeak-ng is still speaking";

    stop_speech(*state);
    EXPECT_TRUE(synthesizers().empty()) << "espeak-ng is gone, reaped";
    EXPECT_TRUE(children().size() == 1) << "only the PulseAudio server is left";
    {
        std::lock_guard lock(state->speaker_mutex);
        EXPECT_EQ(state->speaker, nullptr);
    }

    // Silence: 300 ms of digital silence in a row within 5 s.
    int silent_chunks = 0;
    // Sound already buffered may still arrive after the stop, so one loud chunk is no failure; it
    // only restarts the count. Peaks of 0, 0, 412, 0 give 1, 2, 0, 1, and six zeros in a row end
    // the loop.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         silent_chunks < 6 && std::chrono::steady_clock::now() < deadline;) {
        auto peak = monitor.next_peak();
        ASSERT_TRUE(peak);
        silent_chunks = *peak == 0 ? silent_chunks + 1 : 0;
    }
    EXPECT_EQ(silent_chunks, 6) << "the sink still plays after the stop";
}

}  // namespace
}  // namespace quorvel::testing
