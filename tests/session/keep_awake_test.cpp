// The logind keep-awake request over a private D-Bus bus with a stand-in
// login manager: what is asked, that the inhibitor lives exactly as long as
// its hold, and what a meeting does without a bus.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/logind_keep_awake.hpp"
#include "fakes/private_bus.hpp"
#include "session/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The first text is expected back as the inhibitor's `why` and the second as its `who`.
const KeepAwakeRequest kMeeting{"Recording a meeting", "Quorvel Translator", "com.zelvar.quorveltranslator"};

class LogindBus : public ::testing::Test {
protected:
    // A new bus for each test. start() returns the reason it failed, or an empty string on
    // success; a skip or a fatal failure here keeps the test's body from running.
    void SetUp() override {
        if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        std::string failure = bus.start();
        ASSERT_TRUE(failure.empty()) << failure;
    }
    PrivateBus bus;
};

TEST_F(LogindBus, TheInhibitorIsHeldUntilTheHoldGoes) {
    FakeLogin login(bus.address());
    ASSERT_TRUE(login.ready());
    LogindKeepAwake keep_awake(bus.address());
    auto hold = keep_awake.keep_awake(kMeeting);
    ASSERT_TRUE(hold) << hold.error().text();

    auto inhibits = login.inhibits();
    ASSERT_EQ(inhibits.size(), 1u);
    // Only the automatic idle actions are held off; a suspend the user asks for still happens.
    EXPECT_EQ(inhibits[0].what, "idle");
    EXPECT_EQ(inhibits[0].who, "Quorvel Translator");
    EXPECT_EQ(inhibits[0].why, "Recording a meeting");
    EXPECT_EQ(inhibits[0].mode, "block");
    EXPECT_FALSE(login.released(0, 100ms)) << "the inhibitor is open while the hold exists";

    hold->reset();
    EXPECT_TRUE(login.released(0, 5s)) << "the inhibitor closes with the hold";
}

TEST_F(LogindBus, ABusWithoutALoginManagerRefusesTheRequest) {
    // The bus is up but no FakeLogin is on it; the bus's own error text must come through
    // unchanged.
    LogindKeepAwake keep_awake(bus.address());
    auto hold = keep_awake.keep_awake(kMeeting);
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error().text(), "The name org.freedesktop.login1 was not provided by any .service files");
}

TEST(LogindNoBus, WithoutABusTheRequestFails) {
    TempDir dir;
    // No socket exists at this path. Creating the service with such an address does not fail; the
    // first request does.
    LogindKeepAwake keep_awake("unix:path=" + (dir / "no-bus").string());
    auto hold = keep_awake.keep_awake(kMeeting);
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error().text(), "Could not connect: No such file or directory");
}

// A meeting with the program's own keep-awake service on the system bus
// address the environment names.
class MeetingKeepAwake : public SessionFixture {
protected:
    void SetUp() override {
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Kept as an optional, so that TearDown can tell a variable that was unset from one that
        // was empty.
        if (old) saved_ = old;
        SessionFixture::SetUp();
        // Built without an address, and before the tests set the variable, so the address has to
        // be looked up when a request is made.
        platform_keep_awake = std::make_unique<LogindKeepAwake>();
        Platform platform = fake.platform();
        platform.audio = &audio;
        platform.keep_awake = platform_keep_awake.get();
        // A second App over the same states is not possible: register them on a fresh one.
        meeting_app = std::make_unique<App>(platform);
        meeting_app->manage(state);
        meeting_app->manage(dictation);
    }
    void TearDown() override {
        if (meeting_app) {
            // Also reached after a test that stopped its meeting itself. A test that starts a
            // meeting must raise meeting_sessions, or this wait does not cover that meeting's end.
            stop_recording(*meeting_app);
            EXPECT_TRUE(fake.shell.wait_for("session-ended", meeting_sessions));
            (void)run_job(state->translate_jobs, [](PackCache&) {});
        }
        SessionFixture::TearDown();
        if (saved_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // Declared before meeting_app, so it is destroyed after it: the App's platform holds a plain
    // pointer to this object.
    std::unique_ptr<LogindKeepAwake> platform_keep_awake;
    std::unique_ptr<App> meeting_app;
    std::size_t meeting_sessions = 0;
    std::optional<std::string> saved_;
};

TEST_F(MeetingKeepAwake, AMeetingHoldsAnInhibitorUntilItIsStopped) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_EQ(bus.start(), "");
    FakeLogin login(bus.address());
    ASSERT_TRUE(login.ready());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

    ASSERT_TRUE(start_recording(*meeting_app, true, true, "en", "en"));
    ++meeting_sessions;
    // The inhibitor has been requested by the time start_recording returns, so no wait is needed.
    ASSERT_EQ(login.inhibits().size(), 1u);
    EXPECT_FALSE(login.released(0));
    stop_recording(*meeting_app);
    EXPECT_TRUE(login.released(0, 5s)) << "stop_recording ends the request";
}

TEST_F(MeetingKeepAwake, WithoutASystemBusTheMeetingGoesOn) {
    TempDir dir;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    ::testing::internal::CaptureStderr();
    // The failed request is only written to standard error; the start itself succeeds and no event
    // precedes "meeting-started".
    Status started = start_recording(*meeting_app, false, true, "en", "en");
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error().text();
    ++meeting_sessions;
    EXPECT_EQ(stderr_text, "meeting: couldn't keep the computer awake: Could not connect: No such file or directory\n");
    EXPECT_EQ(names_without({}).front(), "meeting-started");
    // One second of audio at 16 kHz, to show that the meeting still records and is saved.
    ASSERT_TRUE(deliver(16'000));
    stop_recording(*meeting_app);
    ASSERT_TRUE(wait_ended());
    ASSERT_TRUE(fake.shell.wait_for("meeting-saved"));
}

}  // namespace
}  // namespace quorvel::testing
