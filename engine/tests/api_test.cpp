// The engine through its entry points: model validation, argument checks,
// the language rule and the buffer rule.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace {

using needle_test::read_bytes;
using needle_test::speak;
using Json = nlohmann::json;

const std::string kAcoustic = NEEDLE_EN_US_DIR "/en-us";
const std::string kDictionary = NEEDLE_EN_US_DIR "/cmudict-en-us.dict";

// The tag is written as its bare characters, with neither length nor padding, so each tag used
// here has exactly four.
struct Section {
  std::string tag;
  std::string value;
};

// Least significant byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02
// 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// A model file written from the format's description, independently of the engine.
std::vector<std::uint8_t> model_file(const std::vector<Section>& sections, std::uint32_t version = 1) {
  std::vector<std::uint8_t> payload;
  for (const auto& s : sections) {
    payload.insert(payload.end(), s.tag.begin(), s.tag.end());
    put_u32(payload, std::uint32_t(s.value.size()));
    payload.insert(payload.end(), s.value.begin(), s.value.end());
  }
  // The signature's 8 bytes and four 32-bit fields make a header of 24 bytes, so the first
  // section's tag starts at offset 24.
  std::vector<std::uint8_t> out = {0x89, 'N', 'M', 'D', '\r', '\n', 0x1A, '\n'};
  put_u32(out, version);
  put_u32(out, std::uint32_t(sections.size()));
  put_u32(out, std::uint32_t(payload.size()));
  // The checksum covers the payload alone; a file with another version number still has a matching
  // one, and its refusal is due to the version.
  put_u32(out, std::uint32_t(crc32(0, payload.data(), uInt(payload.size()))));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The phrases stand bare in the one public rule, so a '|' between them makes whole phrases
// alternatives.
std::string grammar(const std::string& phrases) {
  return "#JSGF V1.0;\ngrammar test;\npublic <s> = " + phrases + ";\n";
}

// The tests replace and remove sections by position: 0 is the language, 1 the acoustic model, 2
// the dictionary and 3 the section given here.
std::vector<Section> sections_with(const std::string& tag, const std::string& value) {
  return {{"LANG", "en"}, {"AMDL", kAcoustic}, {"DICT", kDictionary}, {tag, value}};
}

std::int32_t load(const std::vector<std::uint8_t>& bytes) { return needle_load(bytes.data(), bytes.size()); }

// A failed ASSERT returns only from this function, but it counts as fatal, and GoogleTest then
// skips the body of a test whose SetUp() called it.
void load_phrases_model() {
  ASSERT_GE(load(read_bytes(NEEDLE_PHRASES_MODEL_FILE)), 0) << needle_last_error();
}

// Each case spoils one thing in an otherwise good file, so the message shows which check refused
// it. The lambdas work on copies and leave `good` as it is for the next case.
TEST(ModelLoad, RefusalsAreExplained) {
  const auto good = sections_with("GRMT", grammar("open the door"));
  auto with = [&](std::size_t index, Section s) {
    auto sections = good;
    sections[index] = std::move(s);
    return model_file(sections);
  };
  auto damaged = model_file(good);
  // Offset 40 lies in the length field of the second section: the header takes 24 bytes, the "en"
  // section 10 and the next tag 4, which puts that length at 38 to 41. The checksum has to be
  // compared before the sections are read, or the wrong length would be reported instead.
  damaged[40] ^= 0x20;
  auto truncated = model_file(good);
  truncated.pop_back();
  auto longer = model_file(good);
  // The header's payload size and checksum still match here; only the file's total length gives
  // the extra byte away.
  longer.push_back(0);
  auto plus = [&](Section s) {
    auto sections = good;
    sections.push_back(std::move(s));
    return model_file(sections);
  };
  auto without = [&](std::size_t index) {
    auto sections = good;
    sections.erase(sections.begin() + std::ptrdiff_t(index));
    return model_file(sections);
  };

  // `message` is a part of the expected text, so a case can leave out what varies, such as the
  // grammar compiler's own words after the colon.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // The 20 bytes of the partial header are fewer than the 24 of a whole one. The explicit length 6
  // keeps the NUL in "#JSGF\0", which a plain C string would lose. In "\xC3\x28" the first byte
  // calls for a continuation byte and 0x28 is none.
  const Case cases[] = {
      {"empty", {}, "the model file is empty"},
      {"other file", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 1, 2, 3, 4, 5, 6, 7, 8},
       "not a speech model file (its first bytes are not the model signature)"},
      {"header only in part", std::vector<std::uint8_t>(truncated.begin(), truncated.begin() + 20),
       "not a speech model file"},
      {"newer version", model_file(good, 2), "unsupported model format version 2 (this engine reads version 1)"},
      {"truncated", truncated, "the model file is truncated"},
      {"trailing byte", longer, "the model file has 1 unexpected bytes after its end"},
      {"damaged", damaged, "the model file is damaged (checksum mismatch)"},
      {"unknown section", plus({"XTRA", "1"}), "unknown section 'XTRA'"},
      {"repeated section", plus({"DICT", kDictionary}), "section 'DICT' occurs twice"},
      {"no dictionary", without(2), "the model names no dictionary (section 'DICT')"},
      {"no search", without(3), "the model names neither a language model nor a grammar"},
      {"two searches", plus({"NGRM", NEEDLE_EN_US_DIR "/en-us.lm.bin"}),
       "the model names more than one language model or grammar"},
      {"other language", with(0, {"LANG", "de"}), "the model's language 'de' is not supported"},
      {"relative path", with(2, {"DICT", "cmudict-en-us.dict"}),
       "the dictionary path 'cmudict-en-us.dict' is not absolute"},
      {"empty value", with(1, {"AMDL", ""}), "section 'AMDL' is empty"},
      {"NUL in a value", with(3, {"GRMT", std::string("#JSGF\0", 6)}), "section 'GRMT' contains a NUL byte"},
      {"bad UTF-8", with(3, {"GRMT", "\xC3\x28"}), "section 'GRMT' is not valid UTF-8"},
      {"missing acoustic model", with(1, {"AMDL", "/nonexistent/en-us"}),
       "the acoustic model folder '/nonexistent/en-us' is not a folder"},
      {"missing grammar file", with(3, {"GRMF", "/nonexistent.gram"}),
       "the grammar file '/nonexistent.gram' is not a file"},
      {"unknown word", with(3, {"GRMT", grammar("open the quorvelish door")}),
       "the grammar could not be compiled: "},
      {"grammar syntax", with(3, {"GRMT", "#JSGF V1.0;\ngrammar test;\npublic <s> = ( open the door;\n"}),
       "the grammar could not be compiled: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // data() of an empty vector may or may not be null, so null is passed outright. With size 0
    // that is an empty file (-5), not a bad argument.
    EXPECT_EQ(needle_load(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size()), -5);
    EXPECT_NE(std::string(needle_last_error()).find(c.message), std::string::npos)
        << needle_last_error();
  }
  // A null pointer with a size other than 0 is the caller's mistake and has its own code, apart
  // from the -5 of a refused file.
  EXPECT_EQ(needle_load(nullptr, 10), -1);
  EXPECT_STREQ(needle_last_error(), "the model data is a null pointer");
}

// The entry points take no handle, so the tests in one process share one engine. Loading the model
// anew before each test also drops a stream that an earlier test left open.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { load_phrases_model(); }

  // `out_size` is what the engine is told, not the real size of `out`: a test can name less to
  // provoke a refusal, but must not name more than the 262144 bytes there are.
  std::int32_t transcribe(const std::vector<float>& samples, const char* language = nullptr,
                          std::uint32_t out_size = 262144) {
    return needle_transcribe(samples.data(), std::uint32_t(samples.size()), language, nullptr, 0,
                             out.data(), out_size);
  }
  std::int32_t step(const std::vector<float>& samples, const char* language = nullptr,
                    std::uint32_t out_size = 262144) {
    return needle_stream_transcribe_process(samples.data(), std::uint32_t(samples.size()), language,
                                            nullptr, out.data(), out_size);
  }
  // Parsing stops at the NUL, so what an earlier, longer result left behind it in `out` is not
  // read.
  Json result() const { return Json::parse(out.data()); }

  std::vector<char> out = std::vector<char>(262144);
};

TEST_F(Engine, ARefusedModelLeavesTheLoadedOneInPlace) {
  // Long enough to hold a header, so it is the signature that fails and not the length.
  std::vector<std::uint8_t> garbage(100, 0x55);
  EXPECT_EQ(load(garbage), -5);
  ASSERT_GE(transcribe(speak("open the front door")), 0) << needle_last_error();
  EXPECT_EQ(result()["text"], "Open the front door.");
}

TEST_F(Engine, ALaterModelReplacesTheEarlierOneAndItsStream) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / ("needle-api-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  auto path = (folder / "two.gram").string();
  // The unnamed stream is destroyed at the end of this statement, which writes the file out before
  // the engine opens it.
  std::ofstream(path) << grammar("open the front door | close all the windows");

  auto door = speak("open the front door");
  ASSERT_GE(step(door), 0);  // leaves a stream open in the first model
  ASSERT_GE(load(model_file(sections_with("GRMF", path))), 0) << needle_last_error();
  ASSERT_GE(needle_stream_transcribe_stop(out.data(), 262144), 0);
  // Empty text shows that the audio fed before the load did not pass into the new model's stream.
  EXPECT_EQ(result()["text"], "");
  ASSERT_GE(transcribe(speak("close all the windows")), 0) << needle_last_error();
  EXPECT_EQ(result()["text"], "Close all the windows.");
  ASSERT_GE(transcribe(speak("turn on the kitchen light")), 0);
  // The phrase is not in the new grammar. What is heard in its place is left open; it only must
  // not be the phrase itself.
  EXPECT_NE(result()["text"], "Turn on the kitchen light.");
  std::filesystem::remove_all(folder);
}

TEST_F(Engine, BadArgumentsAreRefused) {
  std::vector<float> samples(1600);
  const float* audio = samples.data();
  char* buffer = out.data();
  int reserved = 0;
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    const char* message;
  };
  // Each call has one bad argument and is otherwise valid, so no other check can account for the
  // message. The step without samples claims one sample, because a step of zero samples is
  // allowed.
  const Case cases[] = {
      {"transcribe without buffer",
       [&] { return needle_transcribe(audio, 1600, nullptr, nullptr, 0, nullptr, 100); },
       "no output buffer was given"},
      {"transcribe into zero bytes",
       [&] { return needle_transcribe(audio, 1600, nullptr, nullptr, 0, buffer, 0); },
       "no output buffer was given"},
      {"transcribe without samples",
       [&] { return needle_transcribe(nullptr, 1600, nullptr, nullptr, 0, buffer, 100); },
       "the samples are a null pointer"},
      {"transcribe with reserved set",
       [&] { return needle_transcribe(audio, 1600, nullptr, &reserved, 0, buffer, 100); },
       "the reserved argument must be a null pointer"},
      {"transcribe with flag 2",
       [&] { return needle_transcribe(audio, 1600, nullptr, nullptr, 2, buffer, 100); },
       "the continuation flag must be 0 or 1"},
      {"step without buffer",
       [&] { return needle_stream_transcribe_process(audio, 1600, nullptr, nullptr, nullptr, 100); },
       "no output buffer was given"},
      {"step without samples",
       [&] { return needle_stream_transcribe_process(nullptr, 1, nullptr, nullptr, buffer, 100); },
       "the samples are a null pointer"},
      {"step with reserved set",
       [&] { return needle_stream_transcribe_process(audio, 1600, nullptr, &reserved, buffer, 100); },
       "the reserved argument must be a null pointer"},
      {"stop without buffer", [&] { return needle_stream_transcribe_stop(nullptr, 100); },
       "no output buffer was given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -1);
    EXPECT_STREQ(needle_last_error(), c.message);
  }
}

TEST_F(Engine, OnlyEnglishIsRecognised) {
  auto door = speak("open the front door");
  // "EN" shows that case matters, and "" that an empty name is not taken as the default, which is
  // what a null pointer selects.
  for (const char* language : {"de", "EN", "", "ar"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(transcribe(door, language), -3);
    // Read before the step below, which would set the message itself.
    EXPECT_EQ(std::string(needle_last_error()),
              "language '" + std::string(language) + "' is not supported: this engine recognises English ('en') only");
    EXPECT_EQ(step(door, language), -3);
  }
  ASSERT_GE(transcribe(door, "en"), 0);
  EXPECT_EQ(result()["text"], "Open the front door.");

  // A refused step leaves the stream as it was.
  std::vector<float> first(door.begin(), door.begin() + std::ptrdiff_t(door.size() / 2));
  // Both halves are cut at the same index, so together they hold every sample once.
  std::vector<float> second(door.begin() + std::ptrdiff_t(door.size() / 2), door.end());
  ASSERT_GE(step(first, "en"), 0);
  // The refused step is given the same half as the next one. Had it been fed all the same, the
  // stream would hear that half twice.
  EXPECT_EQ(step(second, "fr"), -3);
  ASSERT_GE(step(second, nullptr), 0);
  ASSERT_GE(needle_stream_transcribe_stop(out.data(), 262144), 0);
  EXPECT_EQ(result()["text"], "Open the front door.");
}

TEST_F(Engine, AResultMustFitTheBufferWithItsNul) {
  auto door = speak("open the front door");
  // A mark that is not NUL, so the check below proves that the refused call wrote an empty string.
  out[0] = 'x';
  // The text and language fields alone take 46 characters, so 40 bytes cannot hold the result.
  EXPECT_EQ(transcribe(door, nullptr, 40), -4);
  EXPECT_EQ(out[0], '\0');
  EXPECT_TRUE(std::string(needle_last_error()).starts_with("the result needs "));

  // Final stream text that did not fit is kept for the next result, which
  // makes the size of that result known to the byte.
  needle_test::append(door, needle_test::silence(1.0));
  // Ends whatever stream there is, so that the size found below counts the words of this step
  // alone. The second of silence is longer than the 0.6 s pause that closes an utterance, so its
  // text is final within the step.
  ASSERT_GE(needle_stream_transcribe_stop(out.data(), 262144), 0);
  EXPECT_EQ(step(door, nullptr, 16), -4);
  std::string message = needle_last_error();
  // stoul reads the digits and stops at the space after them.
  std::uint32_t needed = std::stoul(message.substr(std::string("the result needs ").size()));
  EXPECT_EQ(message, "the result needs " + std::to_string(needed) +
                         " bytes with its NUL, but the output buffer holds 16");
  // One byte short is refused again, and the text must outlast this second refusal as well.
  EXPECT_EQ(step({}, nullptr, needed - 1), -4);  // zero samples are a step too
  // The return value leaves out the NUL that `needed` includes: a result that needs 100 bytes
  // returns 99.
  EXPECT_EQ(step({}, nullptr, needed), std::int32_t(needed - 1));
  EXPECT_EQ(std::strlen(out.data()), needed - 1);
  EXPECT_EQ(result()["text"], "Open the front door.");
  ASSERT_GE(step({}, nullptr), 0);
  // Once delivered, the text is not given a second time.
  EXPECT_EQ(result()["text"], "");
}

}  // namespace
