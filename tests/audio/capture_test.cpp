/*
 * Tests capture from sample conversion up to the recorder thread. The first part calls
 * downmix_to_mono and rms_level as plain functions. The rest starts a recorder with start_capture
 * on a FakeAudioHost, plays the device by calling deliver() or fail_stream(), and reads the chunks
 * from the returned channel. Both calls run the stream's callback on the test's own thread, so
 * reports and chunks can be checked as soon as they return. The host's settings have to be made
 * before start_capture, because the recorder reads them while it opens the microphone.
 */
#include "audio/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "audio/fake_audio_host.hpp"
#include "fakes/fake_platform.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Linux lists one entry per thread of the process in this folder, so the count shows whether a
// recorder thread was left running.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// ---- sample conversion and mono downmix ----

struct DownmixCase {
    const char* name;
    // Made from a span, which does not own its samples. The vectors below are at namespace scope
    // so that they outlive the cases that point into them.
    SampleBuffer buffer;
    unsigned channels;
    std::vector<float> mono;
};
// GoogleTest finds this by argument type and prints the case's name in failures, not the raw bytes
// of the struct.
void PrintTo(const DownmixCase& c, std::ostream* os) { *os << c.name; }

// Two channels: (0.5, -0.5) gives 0 and (1, 0) gives 0.5. The fifth sample has no partner and is
// dropped.
const std::vector<float> kF32Stereo{0.5f, -0.5f, 1.0f, 0.0f, 0.25f};
// Samples are divided by 32768: 16384 and -16384 become 0.5 and -0.5 and cancel out, while 32767
// becomes 0.999969482421875, just under 1.
const std::vector<std::int16_t> kI16Stereo{16384, -16384, 32767, 32767};
const std::vector<std::int16_t> kI16Extremes{-32768, 32767, 0};
// A float holds 24 significant bits, so 2147483647 rounds up to 2^31 and gives exactly 1.0 after
// the division by 2^31. The lowest value is written as a subtraction because 2147483648 does not
// fit an int.
const std::vector<std::int32_t> kI32Extremes{2147483647, -2147483647 - 1, 1 << 30};
const std::vector<float> kF32Loud{1.5f, -2.0f, 0.125f};
// Three channels: the first frame is 0.5 + 0.5 - 0.5 = 0.5, divided by 3. The second is silent,
// and the lone 5 at the end is dropped.
const std::vector<std::int32_t> kI32Three{1 << 30, 1 << 30, -(1 << 30), 0, 0, 0, 5};
const std::vector<float> kEmpty;

class DownmixTable : public ::testing::TestWithParam<DownmixCase> {};

TEST_P(DownmixTable, ConvertsAndAveragesEveryCompleteFrame) {
    const DownmixCase& c = GetParam();
    std::vector<float> mono{9.0f, 9.0f};  // replaced, not appended to
    downmix_to_mono(c.buffer, c.channels, mono);
    EXPECT_THAT(mono, ElementsAreArray(c.mono));
}

INSTANTIATE_TEST_SUITE_P(
    Capture, DownmixTable,
    ::testing::Values(
        DownmixCase{"stereo_f32_drops_lone_sample", std::span<const float>(kF32Stereo), 2, {0.0f, 0.5f}},
        DownmixCase{"stereo_i16", std::span<const std::int16_t>(kI16Stereo), 2, {0.0f, 0.999969482421875f}},
        DownmixCase{"mono_i16_extremes", std::span<const std::int16_t>(kI16Extremes), 1, {-1.0f, 0.999969482421875f, 0.0f}},
        DownmixCase{"mono_i32_rounds_before_scaling", std::span<const std::int32_t>(kI32Extremes), 1, {1.0f, -1.0f, 0.5f}},
        DownmixCase{"mono_f32_unchanged_unclamped", std::span<const float>(kF32Loud), 1, {1.5f, -2.0f, 0.125f}},
        DownmixCase{"three_channels_i32", std::span<const std::int32_t>(kI32Three), 3, {0.5f / 3.0f, 0.0f}},
        DownmixCase{"zero_channels_taken_as_one", std::span<const float>(kF32Loud), 0, {1.5f, -2.0f, 0.125f}},
        DownmixCase{"fewer_samples_than_channels", std::span<const float>(kF32Stereo).first(1), 2, {}},
        DownmixCase{"empty_buffer", std::span<const float>(kEmpty), 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, RmsLevel) {
    std::vector<float> a{0.5f, -0.5f}, b{1.0f, 0.0f, 0.0f, 0.0f};
    // The mean square is 0.25 for both: (0.25 + 0.25) / 2 and 1 / 4. An empty buffer has to give
    // 0, not the NaN of a division by zero.
    EXPECT_FLOAT_EQ(rms_level(a), 0.5f);
    EXPECT_FLOAT_EQ(rms_level(b), 0.5f);
    EXPECT_EQ(rms_level({}), 0.0f);
}

// ---- the recorder thread on a scripted host ----

class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() {
        Platform platform = fake.platform();
        // The fake host has to be in the platform before the App is built from it.
        platform.audio = &host;
        app = std::make_unique<App>(platform);
    }

    // What a recorder reports, as its owner hears it.
    CaptureReports reports() {
        // The lambdas hold `this`, so the fixture must outlive the recorder. It does, since the
        // captures are locals of the test bodies.
        CaptureReports r;
        r.level = [this](float level) {
            std::lock_guard lock(mutex);
            levels.push_back(level);
        };
        r.problem = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            problems.push_back(text);
        };
        return r;
    }

    FakePlatform fake;
    FakeAudioHost host;
    // Declared after `fake` and `host`, so it is destroyed before the two things it was built
    // from.
    std::unique_ptr<App> app;
    std::mutex mutex;
    std::vector<float> levels;
    std::vector<std::string> problems;
};

TEST_F(CaptureTest, SessionChunksArriveInOrderAndCloseWithTheRecorder) {
    host.config = {2, 44'100, SampleFormat::I16};
    auto capture = start_capture(*app);
    ASSERT_TRUE(capture) << capture.error().text();
    EXPECT_EQ(capture->sample_rate, 44'100u);
    EXPECT_TRUE(capture->stop_signal);
    // The stream is opened with the device's own settings; mixing down to mono happens later, in
    // the recorder.
    ASSERT_TRUE(host.built_with());
    EXPECT_EQ(host.built_with()->channels, 2);
    EXPECT_EQ(host.built_with()->format, SampleFormat::I16);

    std::vector<std::int16_t> first{16384, -16384, 32767, 32767}, second{-32768, -32768};
    ASSERT_TRUE(host.deliver(std::span<const std::int16_t>(first)));
    // An empty buffer is not skipped: it arrives as an empty chunk in its place between the other
    // two.
    ASSERT_TRUE(host.deliver(std::span<const std::int16_t>()));
    ASSERT_TRUE(host.deliver(std::span<const std::int16_t>(second)));

    // Stopping comes before reading on purpose. The stream must be gone when stop() returns, yet
    // the three chunks already queued can still be read before the channel reports its end.
    capture->recorder.stop();
    EXPECT_EQ(host.streams_alive(), 0);
    EXPECT_THAT(*capture->chunks.recv(), ElementsAre(0.0f, 0.999969482421875f));
    EXPECT_TRUE(capture->chunks.recv()->empty());
    EXPECT_THAT(*capture->chunks.recv(), ElementsAre(-1.0f));
    EXPECT_FALSE(capture->chunks.recv()) << "the channel closes once the stream is gone";
    EXPECT_FALSE(host.deliver(std::span<const std::int16_t>(first)));
}

TEST_F(CaptureTest, SessionStopSignalEndsTheRecorderAndTheHandleThenReturnsAtOnce) {
    auto capture = start_capture(*app);
    ASSERT_TRUE(capture);
    // What the session thread does at its 30-second limit.
    ASSERT_TRUE(capture->stop_signal.send(StopRecorder{}));
    // Waits for the channel to close, which makes the next check free of a race: the fake stream
    // lowers its count in its destructor's body, before its callbacks are destroyed.
    EXPECT_FALSE(capture->chunks.recv()) << "the recorder released the stream";
    EXPECT_EQ(host.streams_alive(), 0);
    capture->recorder.stop();  // sends to nobody, joins an ended thread
    capture->recorder.stop();
}

TEST_F(CaptureTest, DroppingEveryStopSenderStopsTheRecorder) {
    auto capture = start_capture(*app);
    ASSERT_TRUE(capture);
    // The session's sender goes first, leaving the handle's as the last one.
    capture->stop_signal.reset();
    {
        // Destroyed at the end of the block. The stream count is checked right after it, so the
        // destructor has to wait until the recorder has ended.
        RecorderHandle moved = std::move(capture->recorder);
    }
    EXPECT_EQ(host.streams_alive(), 0);
    EXPECT_FALSE(capture->chunks.recv());
}

TEST_F(CaptureTest, AssigningOverAHandleStopsTheOldRecorder) {
    auto first = start_capture(*app);
    ASSERT_TRUE(first);
    first->stop_signal.reset();
    RecorderHandle held = std::move(first->recorder);
    auto second = start_capture(*app);
    ASSERT_TRUE(second);
    EXPECT_EQ(host.streams_alive(), 2);
    // The move must end the recorder that `held` owned and leave the new one running, so the count
    // falls from 2 to 1 and not to 0.
    held = std::move(second->recorder);
    EXPECT_FALSE(first->chunks.recv()) << "the first recorder is gone";
    EXPECT_EQ(host.streams_alive(), 1);
    // second->stop_signal still exists, so stop() has to send its signal; it can't count on the
    // channel closing.
    held.stop();
    EXPECT_EQ(host.streams_alive(), 0);
}

TEST_F(CaptureTest, ReaderGoneDropsChunksAndCaptureGoesOn) {
    auto capture = start_capture(*app);
    ASSERT_TRUE(capture);
    // Replacing the receiver destroys the old one, so sends fail from here on. Two buffers follow
    // to show that the first failed send does not end the capture.
    capture->chunks = Receiver<AudioChunk>();
    std::vector<float> buffer{0.1f, 0.2f};
    EXPECT_TRUE(host.deliver(std::span<const float>(buffer)));
    EXPECT_TRUE(host.deliver(std::span<const float>(buffer)));
    EXPECT_EQ(host.streams_alive(), 1);
}

TEST_F(CaptureTest, AStreamProblemGoesToTheOwnerAndRecordingContinues) {
    host.config = {1, 16'000, SampleFormat::F32};
    auto capture = start_capture(*app, reports());
    ASSERT_TRUE(capture);
    ASSERT_TRUE(host.fail_stream("device unplugged"));
    EXPECT_EQ(problems, std::vector<std::string>{"device unplugged"});
    EXPECT_TRUE(fake.shell.events().empty()) << "the recorder sends no events itself";

    std::vector<float> buffer{0.25f};
    // Sent after the problem on the same stream: an error report alone must not close it.
    ASSERT_TRUE(host.deliver(std::span<const float>(buffer)));
    EXPECT_THAT(*capture->chunks.recv(), ElementsAre(0.25f));
}

TEST_F(CaptureTest, LevelEveryFiftyMillisecondsToTheOwner) {
    host.config = {1, 48'000, SampleFormat::F32};
    auto capture = start_capture(*app, reports());
    ASSERT_TRUE(capture);
    // Both buffers have an RMS of 0.5, so it is the number of levels that shows which buffers were
    // due.
    std::vector<float> loud{0.5f, -0.5f}, quarter{1.0f, 0.0f, 0.0f, 0.0f};
    // Buffers every 20 ms: the third (60 ms) and the sixth (120 ms) carry a level.
    for (int i = 1; i <= 6; ++i) {
        // Time counts from the last level sent, not on a fixed 50 ms grid. After the level at 60
        // ms, the buffers at 80 and 100 ms are only 20 and 40 ms later, and the one at 120 ms is
        // due again. A grid would have sent one at 100 ms.
        fake.clock.advance(20ms);
        ASSERT_TRUE(host.deliver(std::span<const float>(i == 3 ? loud : quarter)));
    }
    EXPECT_EQ(levels, (std::vector<float>{0.5f, 0.5f}));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(capture->chunks.try_recv()) << "every buffer is also a chunk";

    // An empty buffer that is due carries level 0.
    fake.clock.advance(50ms);
    ASSERT_TRUE(host.deliver(std::span<const float>()));
    EXPECT_EQ(levels, (std::vector<float>{0.5f, 0.5f, 0.0f}));
    EXPECT_TRUE(fake.shell.events().empty()) << "the recorder sends no events itself";
}

TEST_F(CaptureTest, ClockGoingBackwardsCountsAsNoTimePassed) {
    auto capture = start_capture(*app, reports());
    ASSERT_TRUE(capture);
    // Puts the clock five seconds before the start of the capture. The negative difference must
    // not turn into a huge elapsed time, which would make a level due at once.
    fake.clock.offset = fake.clock.offset.load() - std::chrono::seconds(5);
    std::vector<float> buffer{0.5f, 0.5f};
    ASSERT_TRUE(host.deliver(std::span<const float>(buffer)));
    EXPECT_TRUE(levels.empty());
}

TEST_F(CaptureTest, WithNoOwnerToTellAStreamProblemChangesNothing) {
    host.config = {1, 16'000, SampleFormat::F32};
    // No reports are passed, so the recorder has to check that there is someone to tell before it
    // reports.
    auto capture = start_capture(*app);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(host.fail_stream("device unplugged"));
    std::vector<float> buffer{0.25f};
    ASSERT_TRUE(host.deliver(std::span<const float>(buffer)));
    EXPECT_THAT(*capture->chunks.recv(), ElementsAre(0.25f));
}

// ---- every way the start can fail leaves nothing behind ----

struct StartFailure {
    const char* name;
    std::function<void(FakeAudioHost&)> arrange;
    std::string message;
    // Streams built by one attempt. It is 1 only where building works and starting is refused.
    int streams_built;
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

// CaptureTest is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class StartFailureTable : public CaptureTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTable, FailsWithItsMessageAndLeavesNoStreamOrThread) {
    const StartFailure& c = GetParam();
    c.arrange(host);
    // Counted when the app already exists, so its own threads are in both counts.
    const std::size_t threads_before = thread_count();
    // Runs once without and once with an owner. The failure must come back as the result in both
    // rounds and never reach the owner's reports.
    for (bool told : {false, true}) {
        ::testing::internal::CaptureStderr();
        auto capture = start_capture(*app, told ? reports() : CaptureReports{});
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().text(), c.message);
    }
    // Two rounds, so twice the count: "start_refused" builds 2 streams, and both must be gone
    // again.
    EXPECT_EQ(host.streams_built(), 2 * c.streams_built);
    EXPECT_EQ(host.streams_alive(), 0);
    // An exact match here means that a failed start has already waited for its recorder thread
    // before it returns.
    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_TRUE(fake.shell.events().empty());
    EXPECT_TRUE(problems.empty());
}

// The cases follow the order of the start: device, settings, format, build, start. The fake would
// build a stream in any format, so 0 streams for I24, U8 and F64 shows that the recorder refuses
// them before it builds one. In the last case the exception is thrown on the recorder thread and
// must reach the caller as an error.
INSTANTIATE_TEST_SUITE_P(
    Capture, StartFailureTable,
    ::testing::Values(
        StartFailure{"no_device", [](FakeAudioHost& h) { h.has_device = false; },
                     "No microphone found. Connect one, or choose it as the input in your desktop's sound settings.", 0},
        StartFailure{"settings_unreadable", [](FakeAudioHost& h) { h.config_error = "Access denied"; },
                     "could not read the microphone's settings: Access denied", 0},
        StartFailure{"format_i24", [](FakeAudioHost& h) { h.config.format = SampleFormat::I24; },
                     "unsupported microphone sample format I24", 0},
        StartFailure{"format_u8", [](FakeAudioHost& h) { h.config.format = SampleFormat::U8; },
                     "unsupported microphone sample format U8", 0},
        StartFailure{"format_f64", [](FakeAudioHost& h) { h.config.format = SampleFormat::F64; },
                     "unsupported microphone sample format F64", 0},
        StartFailure{"build_refused", [](FakeAudioHost& h) { h.build_error = "Access denied"; },
                     "could not open the microphone. Check that the sound server (PulseAudio or PipeWire) is "
                     "running.: Access denied",
                     0},
        StartFailure{"start_refused", [](FakeAudioHost& h) { h.start_error = "Device busy"; },
                     "could not start the microphone: Device busy", 1},
        StartFailure{"recorder_crashed", [](FakeAudioHost& h) { h.throw_on_open = true; },
                     "the recorder thread stopped", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::testing
