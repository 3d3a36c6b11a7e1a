/*
 * Tests the layer between the callers and the speech engine, with a scripted engine in place of
 * the real one. The script sets the return code, the error text and the result, and records every
 * call, so a test can check both what went in and what came back. Requests go in either directly
 * through a SpeechEngine or as jobs through a worker thread; both end in the same shared record,
 * which has to be reset before each test that uses it. The JSON readers are also tested alone,
 * with one table of cases run through both.
 */
#include "speech/engine_binding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "fakes/scripted_engine.hpp"
#include "support/deep_json.hpp"

namespace quorvel {
namespace {

using testing::ScriptedEngine;

class EngineBinding : public ::testing::Test {
protected:
    // The script and its record of calls are shared by the whole program. The engine member is
    // built before this runs, so each test body starts from the reset state.
    void SetUp() override { ScriptedEngine::reset(); }
    ScriptedEngine& scripted() { return ScriptedEngine::get(); }
    std::vector<ScriptedEngine::Call>& calls() { return scripted().calls; }

    SpeechEngine engine = ScriptedEngine::speech_engine(true);
};

// A call that succeeds by mistake gives "(success)", so the comparison fails with a readable text
// instead of asking a successful result for its error.
std::string error_of(const auto& result) { return result ? std::string("(success)") : result.error().text(); }

TEST_F(EngineBinding, AnUnloadedModelIsReportedFirstAndTheEngineIsNotCalled) {
    // The clip is one sample too long and "EN" is not an accepted code, so each call has further
    // reasons to fail. Getting the model's message shows that the loaded check comes before the
    // other two.
    engine.model->set_loaded(false);
    std::vector<float> oversized(kMaxUtteranceSamples + 1);
    const std::optional<std::string> bad = "EN";
    EXPECT_EQ(error_of(transcribe_utterance(engine, oversized, bad, false)), "the Quorvel model is not loaded");
    EXPECT_EQ(error_of(stream_step(engine, oversized, bad)), "the Quorvel model is not loaded");

    // Stopping takes no samples or language, so the loaded check is the one thing to test here.
    // The worker builds its own engine, this one without a loaded model.
    auto jobs = start_worker<SpeechEngine>("stt-test", [] { return ScriptedEngine::speech_engine(false); });
    EXPECT_EQ(error_of(stop_stream_job(jobs)), "the Quorvel model is not loaded");
    EXPECT_TRUE(calls().empty());
}

TEST_F(EngineBinding, ClipLengthIsCheckedBeforeTheLanguage) {
    // The limit itself is still accepted: 480,000 samples are 30 s at 16,000 per second. One
    // sample more is refused below.
    std::vector<float> exact(kMaxUtteranceSamples, 0.25f);
    ASSERT_TRUE(transcribe_utterance(engine, exact, std::nullopt, false));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].samples.size(), 480'000u);

    std::vector<float> oversized(kMaxUtteranceSamples + 1);
    // "xx" would be refused as well, so the length message proves the order of the two checks. The
    // call count stays at 1 because the refused clip never reaches the engine.
    EXPECT_EQ(error_of(transcribe_utterance(engine, oversized, std::string("xx"), false)),
              "audio longer than 30 s must be split first");
    EXPECT_EQ(calls().size(), 1u);

    // A stream step has no length limit.
    EXPECT_TRUE(stream_step(engine, oversized, std::nullopt));
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(EngineBinding, OnlyTheSevenSpokenLanguagesReachTheEngine) {
    std::vector<float> samples(1600);
    // Codes must match exactly: upper case, an empty string, a three-letter form and a trailing
    // space are refused, and the message quotes the code unchanged.
    for (const char* code : {"EN", "ar", "", "eng", "de "}) {
        SCOPED_TRACE(code);
        const std::string expected = "Quorvel does not support language '" + std::string(code) + "'";
        EXPECT_EQ(error_of(transcribe_utterance(engine, samples, std::string(code), false)), expected);
        EXPECT_EQ(error_of(stream_step(engine, samples, std::string(code))), expected);
    }
    EXPECT_TRUE(calls().empty());

    for (const char* code : {"en", "de", "fr", "es", "it", "nl", "pl"}) {
        ASSERT_TRUE(transcribe_utterance(engine, samples, std::string(code), false));
        EXPECT_EQ(calls().back().language, code);
    }
    ASSERT_TRUE(stream_step(engine, samples, std::nullopt));
    EXPECT_EQ(calls().back().language, std::nullopt) << "no language passes a null pointer";
}

TEST_F(EngineBinding, CallsPassTheSamplesFlagsAndTheClearedBuffer) {
    std::vector<float> samples = {0.5f, -0.25f, 0.125f};
    // An 'x' is planted before each of the three direct calls. The buffer_cleared check at the end
    // holds only if the buffer is cleared anew every time, not just once.
    engine.output_buffer[0] = 'x';  // an earlier result must not be read again
    ASSERT_TRUE(transcribe_utterance(engine, samples, std::string("fr"), true));
    engine.output_buffer[0] = 'x';
    ASSERT_TRUE(transcribe_utterance(engine, samples, std::nullopt, false));
    engine.output_buffer[0] = 'x';
    ASSERT_TRUE(stream_step(engine, {}, std::nullopt));  // zero samples still call the engine

    auto jobs = start_worker<SpeechEngine>("stt-test", [] { return ScriptedEngine::speech_engine(true); });
    ASSERT_TRUE(stop_stream_job(jobs));

    // The worker's engine writes to the same record, so its stop comes fourth, after the two clips
    // and the stream step.
    ASSERT_EQ(calls().size(), 4u);
    EXPECT_EQ(calls()[0].samples, samples);
    EXPECT_EQ(calls()[0].samples_pointer, samples.data()) << "the caller's samples, not a copy";
    // The last argument of transcribe_utterance arrives as a number: true as 1, false as 0.
    EXPECT_EQ(calls()[0].more_follows, 1u);
    EXPECT_EQ(calls()[1].more_follows, 0u);
    EXPECT_EQ(calls()[2].function, "stream_process");
    EXPECT_TRUE(calls()[2].samples.empty());
    EXPECT_EQ(calls()[3].function, "stream_stop");
    for (const auto& call : calls()) {
        EXPECT_EQ(call.reserved, nullptr);
        EXPECT_EQ(call.out_size, 262'144u);
        EXPECT_TRUE(call.buffer_cleared) << call.function;
    }
}

TEST_F(EngineBinding, ASuccessThatWritesNothingIsNotReadAsTheEarlierResult) {
    std::vector<float> samples(1600);
    scripted().result = R"({"text":"earlier"})";
    ASSERT_EQ(transcribe_utterance(engine, samples, std::nullopt, false)->text, "earlier");
    scripted().write_nothing = true;
    auto again = transcribe_utterance(engine, samples, std::nullopt, false);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().text().find("line 1 column 1"), std::string::npos) << again.error().text();
}

TEST_F(EngineBinding, EngineFailuresCarryItsTextWithBadBytesReplaced) {
    std::vector<float> samples(160);
    scripted().code = -3;
    struct Case {
        std::optional<std::string> engine_text;
        std::string shown;
    };
    // Each bad part becomes U+FFFD, the bytes EF BF BD. A sequence that starts well but is cut
    // short counts once: E2 82 and F0 9F 98 give one each. Bytes that can't belong to a valid
    // sequence count singly: C0 AF gives two, and the surrogate ED A0 80 gives three. Valid text
    // passes unchanged, and an absent engine text reads as empty.
    const Case cases[] = {
        {"model rejected", "model rejected"},
        {std::nullopt, ""},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82 off", "cut \xEF\xBF\xBD off"},                   // a broken sequence is one U+FFFD
        {"\xC0\xAF and \xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD and \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"end \xF0\x9F\x98", "end \xEF\xBF\xBD"},
        {"fine \xE2\x82\xAC \xF0\x9F\x98\x80", "fine \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        scripted().error_text = c.engine_text;
        EXPECT_EQ(last_engine_error(engine), c.shown);
        EXPECT_EQ(error_of(transcribe_utterance(engine, samples, std::nullopt, false)), "speech engine error: " + c.shown);
        EXPECT_EQ(error_of(stream_step(engine, samples, std::nullopt)), "speech engine error: " + c.shown);
        // This function takes the engine's return code directly; a negative one must give the same
        // message as the two full calls.
        EXPECT_EQ(error_of(parse_stream_update(engine, -1)), "speech engine error: " + c.shown);
    }
}

TEST_F(EngineBinding, AResultWithoutItsNulInsideTheBufferIsAFailure) {
    std::vector<float> samples(160);
    // With no NUL in the buffer, reading it as a C string would run past its end, so a success
    // code alone is not enough to accept the result.
    scripted().fill_without_nul = true;
    const std::string expected = "speech engine error: the result does not end inside the output buffer";
    EXPECT_EQ(error_of(transcribe_utterance(engine, samples, std::nullopt, false)), expected);
    EXPECT_EQ(error_of(stream_step(engine, samples, std::nullopt)), expected);
}

TEST_F(EngineBinding, ResultsAreReadFromTheBuffer) {
    std::vector<float> samples(160);
    // The two literals join into one JSON text with a space at either end, which the reader must
    // accept. The times are exact in binary, so comparing floats with == is sound.
    scripted().result =
        R"( {"text":"Hello there.","language":"en","ttft_ms":12.5,"words":[{"word":"Hello","start":0.25,"end":0.5},)"
        R"({"word":"there.","start":0.5,"end":0.875}]} )";
    auto transcript = transcribe_utterance(engine, samples, std::nullopt, false);
    ASSERT_TRUE(transcript) << transcript.error().text();
    EXPECT_EQ(*transcript, (Transcript{"Hello there.", "en", 12.5f, {{"Hello", 0.25f, 0.5f}, {"there.", 0.5f, 0.875f}}}));

    scripted().result = R"({"text":"Done.","words":[],"pending":"and then","language":"en"})";
    auto update = stream_step(engine, samples, std::nullopt);
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(*update, (StreamUpdate{"Done.", {}, "and then", "en"}));

    // A reading failure is returned as it is, with no context added.
    scripted().result = R"({"text":null})";
    EXPECT_EQ(error_of(transcribe_utterance(engine, samples, std::nullopt, false)),
              "invalid type: null, expected a string");
    // 1e400 is beyond the largest double, about 1.8e308, and must be an error instead of becoming
    // infinity.
    scripted().result = R"({"text":"a","ttft_ms":1e400})";
    EXPECT_EQ(error_of(stream_step(engine, samples, std::nullopt)), "number overflow parsing '1e400'");
}

// One input for both readers. The error is searched for as a part of the message, so it holds just
// what the two have in common: "expected struct " stops before the type's name, which may differ.
struct ReadingCase {
    const char* name;
    std::string json;
    std::string error;  // empty: the reading succeeds
};

// Depth counts the outer object, so kMaxJsonDepth - 1 arrays inside it just fit. With one more,
// the last opening bracket is too deep: the text before the arrays takes 5 columns, which puts
// that bracket at column 5 + kMaxJsonDepth. The NUL case passes its length, 5, because a string
// built from the bare literal would end after "{}".
const ReadingCase kReadingCases[] = {
    {"empty object", "{}", ""},
    {"white space around", " \t\r\n{}\n\r\t ", ""},
    {"unknown keys skipped", R"({"confidence":0.9,"extra":{"a":[1,{"b":null}]},"text":"x"})", ""},
    {"text null", R"({"text":null})", "invalid type: null, expected a string"},
    {"text integer", R"({"text":5})", "invalid type: integer `5`, expected a string"},
    {"language boolean", R"({"language":true})", "invalid type: boolean `true`, expected a string"},
    {"words null", R"({"words":null})", "invalid type: null, expected a sequence"},
    {"words a map", R"({"words":{}})", "invalid type: map, expected a sequence"},
    {"word not a map", R"({"words":[1]})", "invalid type: integer `1`, expected struct Word"},
    {"word without end", R"({"words":[{"word":"a","start":0}]})", "missing field `end`"},
    {"word without word", R"({"words":[{"start":0,"end":1}]})", "missing field `word`"},
    {"word start a text", R"({"words":[{"word":"a","start":"0","end":1}]})",
     "invalid type: string \"0\", expected f32"},
    {"duplicate key", R"({"text":"a","text":"b"})", "duplicate field `text`"},
    {"duplicate word key", R"({"words":[{"word":"a","word":"b","start":0,"end":1}]})", "duplicate field `word`"},
    {"trailing characters", R"({} x)", "line 1 column 4"},
    {"second object", "{}\n{}", "line 2 column 1"},
    {"empty text", "", "line 1 column 1"},
    {"not an object", "[]", "invalid type: sequence, expected struct "},
    {"null", "null", "invalid type: null, expected struct "},
    {"number too large for a double", R"({"ttft_ms":1e400})", "number overflow parsing '1e400'"},
    {"overflow in an unknown key", R"({"x":[-1e999999],"text":"a"})", "number overflow"},
    {"unknown key nested to the limit", R"({"x":)" + testing::nested_arrays(kMaxJsonDepth - 1) + R"(,"text":"a"})", ""},
    {"unknown key nested one past the limit", R"({"x":)" + testing::nested_arrays(kMaxJsonDepth) + R"(,"text":"a"})",
     "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at line 1 column " +
         std::to_string(5 + kMaxJsonDepth)},
    {"NUL after the object", std::string("{}\0{}", 5), "unexpected NUL byte at line 1 column 3"},
};

class RecordReading : public ::testing::TestWithParam<ReadingCase> {};

// Both readers get the same text, so a rule changed in just one of them fails here.
TEST_P(RecordReading, FollowsTheRules) {
    const ReadingCase& c = GetParam();
    auto transcript = read_transcript(c.json);
    auto update = read_stream_update(c.json);
    if (c.error.empty()) {
        ASSERT_TRUE(transcript) << transcript.error().text();
        ASSERT_TRUE(update) << update.error().text();
        // A successful result has no error to look at, so the check below must not be reached.
        return;
    }
    for (const std::string& text : {error_of(transcript), error_of(update)})
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordReading, ::testing::ValuesIn(kReadingCases), [](const auto& info) {
    std::string name = info.param.name;
    // GoogleTest allows only letters, digits and underscores here, so "text null" becomes
    // "text_null". Case names must still differ after this change.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST(RecordDefaults, AbsentKeysTakeTheirDefaultsAndNumbersBecomeFloats) {
    EXPECT_EQ(*read_transcript("{}"), Transcript{});
    EXPECT_EQ(*read_stream_update("{}"), StreamUpdate{});
    EXPECT_EQ(read_transcript(R"({"ttft_ms":120})")->ttft_ms, 120.0f);
    // 0.1 has no exact binary form, so this holds only if the value ends up as the nearest float.
    EXPECT_EQ(read_transcript(R"({"ttft_ms":0.1})")->ttft_ms, 0.1f);
    EXPECT_EQ(read_transcript(R"({"ttft_ms":-2e3})")->ttft_ms, -2000.0f);
    // Keys may come in any order, and an unknown key inside a word is skipped just as in the outer
    // object.
    EXPECT_EQ(read_stream_update(R"({"words":[{"end":2,"extra":[],"start":1,"word":"w"}]})")->words,
              (std::vector<Word>{{"w", 1.0f, 2.0f}}));
}

TEST(SttJobs, AnswerThroughTheWorker) {
    // There is no fixture here, so the shared record has to be reset by hand before the worker
    // starts.
    ScriptedEngine::reset();
    auto jobs = start_worker<SpeechEngine>("stt-test", [] { return ScriptedEngine::speech_engine(true); });
    ScriptedEngine::get().result = R"({"text":"Clip."})";
    auto transcript = transcribe_clip(jobs, std::vector<float>(3200, 0.5f), std::string("en"));
    ASSERT_TRUE(transcript) << transcript.error().text();
    EXPECT_EQ(transcript->text, "Clip.");

    // The script may be changed between jobs because each call returns with its answer, so the
    // worker has finished with the previous result.
    ScriptedEngine::get().result = R"({"pending":"step"})";
    auto step = stream_step_job(jobs, std::vector<float>(1600), std::nullopt);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->pending, "step");

    ScriptedEngine::get().result = R"({"text":"Rest."})";
    auto stop = stop_stream_job(jobs);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->text, "Rest.");

    const auto& calls = ScriptedEngine::get().calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "transcribe");
    EXPECT_EQ(calls[0].more_follows, 0u) << "a clip is a whole recording";
    EXPECT_EQ(calls[0].samples.size(), 3200u);
    EXPECT_EQ(calls[0].language, "en");
    EXPECT_EQ(calls[1].function, "stream_process");
    EXPECT_EQ(calls[2].function, "stream_stop");
}

TEST(SttJobs, AWorkerThatIsGoneAnswersThatTheJobCrashed) {
    // Moving the receiver into a block of its own destroys it at the closing brace, while the
    // sender lives on. Jobs sent afterwards have nobody to run them, and each kind must come back
    // with an error instead of waiting forever.
    auto [sender, receiver] = make_channel<WorkerJob<SpeechEngine>>();
    { auto gone = std::move(receiver); }
    JobSender<SpeechEngine> jobs(std::move(sender));
    EXPECT_EQ(error_of(transcribe_clip(jobs, std::vector<float>(16), std::nullopt)), "internal error: the job crashed");
    EXPECT_EQ(error_of(stream_step_job(jobs, {}, std::nullopt)), "internal error: the job crashed");
    EXPECT_EQ(error_of(stop_stream_job(jobs)), "internal error: the job crashed");
}

}  // namespace
}  // namespace quorvel
