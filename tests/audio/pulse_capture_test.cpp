// Capture through a real PulseAudio server whose default source is a pipe
// source fed from a WAV file.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <thread>

#include "audio/capture.hpp"
#include "audio/wav_bytes.hpp"
#include "audio/pulse_server.hpp"
#include "audio/wav_reader.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/pulse_audio_host.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

struct SourceCase {
    const char* name;
    // Has to agree with `header`, `rate` and `channels`: the file's sample bytes go into the pipe
    // as they are, with no conversion on the way.
    const char* pulse_format;
    std::uint32_t rate;
    std::uint16_t channels;
    WavHeader header;  // the WAV file's format: the same as the pipe's
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// A recognisable signal: a rising and falling ramp with a distinct value per frame.
std::vector<float> signal_frames(std::size_t frames, std::uint16_t channels) {
    // Dividing by 2048 keeps each value exact in float and in 16 bits, so the test can compare
    // with ==. Frame 0 is -1000 / 2048 = -0.48828125 and not zero, which lets the reader find the
    // start of the signal. A second channel carries half the value of the first, and the ramp
    // restarts after 2000 frames.
    std::vector<float> v;
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            v.push_back(static_cast<float>(static_cast<int>(i % 2000) - 1000) / 2048.0f / static_cast<float>(c + 1));
    return v;
}

std::string encode(const std::vector<float>& samples, const WavHeader& h) {
    // Tag 3 marks IEEE float samples in a WAV header; these need no scaling.
    if (h.tag == 3) return float_samples(samples);
    std::vector<std::int64_t> ints;
    // Scales by 2^(bits - 1): with 16 bits, -0.48828125 becomes -16000 with nothing lost to the
    // cast. The signal stays below 0.5 in size, so no value overflows.
    for (float x : samples) ints.push_back(static_cast<std::int64_t>(std::ldexp(static_cast<double>(x), h.bits - 1)));
    return int_samples(ints, h.bits / 8);
}

class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test sees the null `app`.
        if (!PulseServer::binary()) GTEST_SKIP() << "the pulseaudio program is not installed";
        Platform platform = fake.platform();
        platform.audio = &host;
        app = std::make_unique<App>(platform);
    }

    void start_server(const SourceCase& c) {
        // The server has to be up and its address in PULSE_SERVER before start_capture, because
        // the PulseAudio client library takes the server to connect to from that variable.
        std::string failure = server.start(c.pulse_format, c.rate, c.channels);
        ASSERT_TRUE(failure.empty()) << failure;
        ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    }

    // Writes the data chunk of `wav` into the pipe source's FIFO, from a thread of its own.
    std::thread feed(const std::filesystem::path& wav) {
        auto reader = WavReader::open(wav);
        std::ifstream in(wav, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        // Takes the data as the last bytes of the file, which holds only while nothing follows the
        // data chunk. With 8000 mono samples of 16 bits that is the final 16000 bytes. The caller
        // has to join the returned thread.
        return server.play(bytes.substr(bytes.size() - reader->sample_count() * reader->layout().bytes_per_sample));
    }

    FakePlatform fake;
    PulseAudioHost host;
    std::unique_ptr<App> app;
    PulseServer server;
};

class PulseCapture : public PulseFixture, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(PulseCapture, CapturesTheDefaultSourceAsMonoChunksAtItsRate) {
    const SourceCase& c = GetParam();
    start_server(c);
    // Half a second of sound, for example 8000 frames at 16 kHz.
    const std::size_t frames = c.rate / 2;
    const std::vector<float> signal = signal_frames(frames, c.channels);
    auto wav = fake.temp / "microphone.wav";
    write_file(wav, wav_file(c.header, encode(signal, c.header)));

    auto capture = start_capture(*app);
    ASSERT_TRUE(capture) << capture.error().text() << "\n" << server.log();
    EXPECT_EQ(capture->sample_rate, c.rate);
    // Started after the capture, so that the beginning of the signal is not missed. No ASSERT may
    // stand between here and the join: an early return would destroy a joinable std::thread, and
    // that ends the program.
    std::thread feeder = feed(wav);

    // Collect until the whole signal has arrived (a source may start with silence).
    std::vector<float> received;
    // npos means that no sound has been found yet.
    std::size_t start = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The short wait returns nothing when no chunk comes, so the loop gets back to its
        // deadline even if the source stays silent.
        auto chunk = capture->chunks.recv_for(100ms);
        if (!chunk) continue;
        received.insert(received.end(), chunk->begin(), chunk->end());
        if (start == std::string::npos)
            for (std::size_t i = 0; i < received.size(); ++i)
                if (received[i] != 0.0f) {
                    start = i;
                    break;
                }
        // Counts from the first sample that is not zero, so leading silence does not count towards
        // the signal.
        if (start != std::string::npos && received.size() - start >= frames) break;
    }
    feeder.join();
    // Stop first, then drain: recv() reports the end only after the recorder has let go of the
    // channel, so without the stop the loop below would not end.
    capture->recorder.stop();
    while (capture->chunks.recv()) {
    }

    ASSERT_NE(start, std::string::npos) << "nothing but silence arrived";
    // Guards the comparison below, which reads `frames` samples from `start` on.
    ASSERT_GE(received.size() - start, frames);
    std::vector<float> mono;
    for (std::size_t i = 0; i < frames; ++i) {
        // In stereo, frame 0 is (-0.48828125 - 0.244140625) / 2 = -0.3662109375.
        float sum = 0.0f;
        for (std::uint16_t ch = 0; ch < c.channels; ++ch) sum += signal[i * c.channels + ch];
        mono.push_back(sum / static_cast<float>(c.channels));
    }
    // Exact equality: resampling, a volume change or a lost frame would show up here. ASSERT stops
    // at the first wrong frame, so one shift does not print thousands of failures.
    for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(received[start + i], mono[i]) << "frame " << i;
    EXPECT_TRUE(fake.shell.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Audio, PulseCapture,
    ::testing::Values(SourceCase{"s16_mono_16k", "s16le", 16'000, 1, WavHeader::pcm(16, 1, 16'000)},
                      SourceCase{"float_stereo_48k", "float32le", 48'000, 2, WavHeader::ieee_float(2, 48'000)},
                      SourceCase{"s32_mono_44k", "s32le", 44'100, 1, WavHeader::pcm(32, 1, 44'100)}),
    [](const auto& info) { return std::string(info.param.name); });

class PulseCaptureFailures : public PulseFixture {};

TEST_F(PulseCaptureFailures, SourceFormatsThatCannotBeCapturedAreNamed) {
    for (auto [format, name] : {std::pair{"u8", "U8"}, std::pair{"s24le", "I24"}}) {
        // A server for each format, destroyed at the end of its round before the next one starts.
        PulseServer own;
        std::string failure = own.start(format, 8'000, 1);
        ASSERT_TRUE(failure.empty()) << failure;
        ::setenv("PULSE_SERVER", own.address().c_str(), 1);
        auto capture = start_capture(*app);
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().text(), std::string("unsupported microphone sample format ") + name);
    }
}

TEST_F(PulseCaptureFailures, NoServerMeansNoMicrophone) {
    ::setenv("PULSE_SERVER", ("unix:" + (fake.temp / "nobody-listens").string()).c_str(), 1);
    // The address names a socket in the test's own folder where no server was started. The user
    // gets the same message as with no device, not a connection error.
    auto capture = start_capture(*app);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().text(), "No microphone found. Connect one, or choose it as the input in your desktop's sound settings.");
}

TEST_F(PulseCaptureFailures, ServerGoneDuringCaptureIsAProblemReportedToTheOwner) {
    start_server({"s16", "s16le", 16'000, 1, WavHeader::pcm(16)});
    // The problem may be reported from another thread, so a channel brings it to the test, which
    // can wait for it with a limit.
    auto [problems, heard] = make_channel<std::string>();
    CaptureReports reports;
    // The sender is moved into the lambda, and `mutable` lets send() be called on that captured
    // copy.
    reports.problem = [problems = std::move(problems)](const std::string& text) mutable { problems.send(text); };
    auto capture = start_capture(*app, std::move(reports));
    ASSERT_TRUE(capture) << capture.error().text();
    server.stop();
    auto problem = heard.recv_for(20s);
    ASSERT_TRUE(problem) << "no problem reported";
    EXPECT_FALSE(problem->empty());
    // Stopping must still work and return when the server has already gone.
    capture->recorder.stop();
    // Nothing was fed into the pipe, so no chunk may turn up here.
    EXPECT_FALSE(capture->chunks.recv_for(5s));
}

}  // namespace
}  // namespace quorvel::testing
