// The dictation thread on a scripted engine: quarter-second streaming steps, the
// remainder after the release, the pinned language, the window's events,
// translation in translated mode, the paste, and the delayed hide.

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "dictation/dictation_fixture.hpp"
#include "dictation/dictation_thread.hpp"
#include "translate/pack_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Call = StreamScript::Call;

class DictationThread : public DictationFixture {
protected:
    // A context as a press makes it, whose audio is `chunks` (sizes of
    // 16 kHz chunks) followed by the release.
    DictationContext context(const std::vector<std::size_t>& chunks) {
        auto [sender, receiver] = make_channel<AudioChunk>();
        for (std::size_t n : chunks) sender.send(AudioChunk(n, 0.1f));
        DictationContext c;
        c.app = &app;
        c.stt_jobs = state->stt_jobs;
        c.translate_jobs = state->translate_jobs;
        c.chunks = std::move(receiver);
        c.target_language = "de";
        c.current_mode = dictation->current_mode;
        c.generation = dictation->generation->load();
        c.sample_rate = 16'000;
        c.paste_turns = dictation->paste_turns;
        c.pill = std::make_shared<DictationPill>(app, c.current_mode, c.target_language);
        auto [focus, at_release] = make_channel<FocusAtRelease>();
        focus.send(keyboard.focus);  // the keys went up where the focus still is
        c.focus_at_release = std::move(at_release);
        return c;
    }
    void run(DictationContext c) {
        run_dictation(std::move(c));
        ++hides_started;
    }
    // The hide comes `delay` after the last event, not a millisecond earlier.
    void expect_hidden_after(std::chrono::milliseconds delay) {
        ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
        fake.clock.advance(delay - 1ms);
        EXPECT_TRUE(fake.clock.wait_for_sleepers(1, 100ms));  // still asleep
        EXPECT_EQ(hides(), 0);
        fake.clock.advance(1ms);
        ASSERT_TRUE(fake.shell.wait_for_main_tasks(1));
        EXPECT_EQ(hides(), 1);
    }

    StreamScript& script = StreamScript::get();
};

TEST_F(DictationThread, StepsOfAQuarterSecondThenTheRemainderAndTheFinalStop) {
    script.stop({});  // the reset
    script.step(StreamScript::update(" Hello ", "wor", "en"));
    script.step(StreamScript::update("", "world"));
    script.step(StreamScript::update("world.", "", "de"));  // a later language changes nothing
    script.stop(StreamScript::update(" Again\u00a0", ""));
    clipboard.text = "earlier";

    // 4,500 samples reach a quarter second first; then exactly 4,000; then 3,101 remain.
    run(context({1500, 1500, 1500, 4000, 1500, 1601}));

    EXPECT_EQ(script.calls(), (std::vector<Call>{{"stop"}, {"step", 4500, std::nullopt}, {"step", 4000, "en"},
                                                 {"step", 3101, "en"}, {"stop"}}));
    // "listening" while the audio comes; "recognising" from its end on, the
    // remainder's step included; "working" with the engine's last answer.
    EXPECT_EQ(dictation_events(),
              (std::vector<Json>{event("listening", "Hello", "wor", "spoken", "de", ""),
                                 event("listening", "Hello", "world", "spoken", "de", ""),
                                 event("recognising", "Hello", "world", "spoken", "de", ""),
                                 event("recognising", "Hello world.", "", "spoken", "de", ""),
                                 event("working", "Hello world. Again", "", "spoken", "de", ""),
                                 event("typed", "Hello world. Again", "", "spoken", "de", "")}));
    EXPECT_EQ(log.entries()[1], "write Hello world. Again");
    EXPECT_EQ(clipboard.content(), "earlier");
    expect_hidden_after(900ms);
}

TEST_F(DictationThread, ATenthOfASecondLeftOverIsDropped) {
    script.stop({});
    script.step(StreamScript::update("One."));
    script.stop(StreamScript::update(""));
    run(context({16000, 1600}));
    EXPECT_EQ(script.calls(), (std::vector<Call>{{"stop"}, {"step", 16000, std::nullopt}, {"stop"}}));
    EXPECT_EQ(dictation_events().back(), event("typed", "One.", "", "spoken", "de", ""));
}

TEST_F(DictationThread, NothingHeardTouchesNeitherClipboardNorKeys) {
    script.stop(StreamScript::update("left over from an earlier stream"));  // the reset's answer is dropped
    script.step(StreamScript::update(" \u2003 ", "hm"));
    script.stop(StreamScript::update("\n"));
    run(context({3000}));
    EXPECT_EQ(script.calls(), (std::vector<Call>{{"stop"}, {"step", 3000, std::nullopt}, {"stop"}}));
    EXPECT_EQ(dictation_events(), (std::vector<Json>{event("recognising", "", "", "spoken", "de", ""),
                                                     event("recognising", "", "hm", "spoken", "de", ""),
                                                     event("working", "", "", "spoken", "de", ""),
                                                     event("error", "", "", "spoken", "de", "Didn't catch that.")}));
    EXPECT_TRUE(log.entries().empty());
    expect_hidden_after(2400ms);  // longer than 1.5 s: the time to read three words
}

// The words said are not lost with the translation: they wait on the
// clipboard as they were said, and the window says why and where.
TEST_F(DictationThread, TranslatedModeWithoutItsPackKeepsTheWordsOnTheClipboard) {
    dictation->current_mode->set(DictationMode::translated);
    clipboard.text = "earlier";
    script.stop({});
    script.stop(StreamScript::update("Hello."));  // no language reported: the text is English
    run(context({}));
    EXPECT_EQ(dictation_events().back(),
              event("error", "", "", "translated", "de",
                    "Couldn't translate: the en→de language pack is not installed. The text is on the clipboard: "
                    "paste it where it should go."));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"write Hello."}));  // no key is sent
    EXPECT_EQ(clipboard.content(), "Hello.");
    expect_hidden_after(7800ms);  // the time to read its 21 words
}

TEST_F(DictationThread, AnUntranslatedTextTheClipboardRefusesIsSaidToBeLost) {
    dictation->current_mode->set(DictationMode::translated);
    clipboard.text = "earlier";
    clipboard.write_errors = {"The native clipboard is not accessible due to being held by another party."};
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    run(context({}));
    EXPECT_EQ(dictation_events().back(),
              event("error", "", "", "translated", "de",
                    "Couldn't translate: the en→de language pack is not installed. The text couldn't be put on the "
                    "clipboard either: The native clipboard is not accessible due to being held by another party."));
    EXPECT_EQ(clipboard.content(), "earlier");
}

TEST_F(DictationThread, TranslatedModeTypesTheTranslation) {
    install_copy_pack(*state->models_dir / "packs", "en", "de", "<2de>");
    dictation->current_mode->set(DictationMode::translated);
    script.stop({});
    script.step(StreamScript::update("Grüße aus Köln.", "", "en"));
    script.stop(StreamScript::update(""));
    run(context({16000}));
    EXPECT_EQ(dictation_events().back(), event("typed", "<2de> Grüße aus Köln.", "", "translated", "de", ""));
    EXPECT_EQ(log.entries()[1], "write <2de> Grüße aus Köln.");
}

TEST_F(DictationThread, AFailedStepEndsTheDictationAtOnce) {
    script.stop({});
    script.step({-3, ""});
    run(context({16000, 16000, 16000}));
    EXPECT_EQ(script.calls(), (std::vector<Call>{{"stop"}, {"step", 16000, std::nullopt}}));
    EXPECT_EQ(dictation_events(),
              (std::vector<Json>{event("error", "", "", "spoken", "de", "speech engine error: engine broke")}));
    expect_hidden_after(4000ms);  // a short message: the least time a failure shows
}

TEST_F(DictationThread, AFailedFinalStopIsReported) {
    script.stop({});
    script.stop({-1, ""});
    run(context({}));
    EXPECT_EQ(dictation_events(), (std::vector<Json>{event("recognising", "", "", "spoken", "de", ""),
                                                     event("error", "", "", "spoken", "de", "speech engine error: engine broke")}));
}

TEST(UnicodeTrim, TrimsEveryKindOfWhiteSpace) {
    EXPECT_EQ(trim_unicode_space(" \t\u00a0\u3000Grüße\u2029 \n"), "Grüße");
    EXPECT_EQ(trim_unicode_space("a  b"), "a  b");
    EXPECT_EQ(trim_unicode_space("\u00a0\u2003"), "");
    EXPECT_EQ(trim_unicode_space(""), "");
    EXPECT_EQ(trim_unicode_space("\xff x \xff"), "\xff x \xff");  // invalid bytes are kept
}

TEST(PasteTurns, TurnsFollowTheOrderOfTheTicketsWhateverOrderTheyFinish) {
    auto turns = std::make_shared<TurnQueue>();
    TurnQueue::Ticket first = turns->draw();
    TurnQueue::Ticket second = turns->draw();
    TurnQueue::Ticket third = turns->draw();
    std::mutex mutex;
    std::vector<int> order;
    std::thread late([&] {
        third.wait();
        {
            std::lock_guard lock(mutex);
            order.push_back(3);
        }
        third.finish();
    });
    std::thread middle([&] {
        second.wait();
        {
            std::lock_guard lock(mutex);
            order.push_back(2);
        }
        second.finish();
    });
    std::this_thread::sleep_for(50ms);  // both would run now if they did not wait
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty());
    }
    first.wait();
    order.push_back(1);
    first.finish();
    middle.join();
    late.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // A ticket given up without its turn does not hold up the next.
    TurnQueue::Ticket dropped = turns->draw();
    TurnQueue::Ticket next = turns->draw();
    dropped = TurnQueue::Ticket();
    next.wait();
}

}  // namespace
}  // namespace quorvel::testing
