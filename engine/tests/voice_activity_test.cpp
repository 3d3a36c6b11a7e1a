#include "voice_activity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace needle {
namespace {

// Records what the segmenter tells its sink, as text: "begin@N", "audio:N", "end:pause|cut".
struct Recorder : Segmenter::Sink {
  void begin(std::uint64_t start) override {
    events.push_back("begin@" + std::to_string(start));
    audio_in_utterance = 0;
  }
  void audio(std::span<const std::int16_t> samples, std::span<const std::uint8_t> speech) override {
    audio_in_utterance += samples.size();
    for (std::uint8_t s : speech) verdicts += s ? 's' : '.';
  }
  void end(bool by_pause) override {
    events.push_back("end:" + std::string(by_pause ? "pause" : "cut") + " after " +
                     std::to_string(audio_in_utterance));
  }
  std::vector<std::string> events;
  std::size_t audio_in_utterance = 0;
  std::string verdicts;  // each frame's verdict, speech 's' or not '.', in every utterance
};

// A 300 Hz tone with a 4 Hz syllable-like swell, at `level` of full scale.
std::vector<std::int16_t> voice(double seconds, double level = 0.3) {
  std::vector<std::int16_t> out(std::size_t(seconds * kSampleRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / kSampleRate;
    double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
    out[i] = std::int16_t(32767 * level * swell * std::sin(2 * M_PI * 300 * t));
  }
  return out;
}

std::vector<std::int16_t> quiet(double seconds, std::int16_t amplitude = 0) {
  std::vector<std::int16_t> out(std::size_t(seconds * kSampleRate));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i % 2 ? amplitude : std::int16_t(-amplitude));
  return out;
}

std::vector<std::int16_t> join(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Segmenter, SilenceAndASteadyHumOpenNoUtterance) {
  for (std::int16_t amplitude : {0, 1, 1000}) {
    Segmenter segmenter;
    Recorder sink;
    auto audio = quiet(5.0, amplitude);
    segmenter.push(audio, sink);
    segmenter.finish(sink);
    EXPECT_TRUE(sink.events.empty()) << "amplitude " << amplitude;
  }
}

TEST(Segmenter, SpeechBetweenPausesIsOneUtteranceWithItsLeadAndPause) {
  Segmenter segmenter;
  Recorder sink;
  // 1 s quiet, 1.5 s voice, 1 s quiet, 1 s voice, 1 s quiet: two utterances.
  auto audio = join({quiet(1.0), voice(1.5), quiet(1.0), voice(1.0), quiet(1.0)});
  segmenter.push(audio, sink);
  EXPECT_FALSE(segmenter.in_utterance());
  ASSERT_EQ(sink.events.size(), 4u);
  // Speech starts at sample 16,000; the utterance starts a quarter second before.
  EXPECT_EQ(sink.events[0], "begin@12000");
  // Lead 0.25 s + 1.5 s of voice + the 0.6 s pause that ended it.
  EXPECT_EQ(sink.events[1], "end:pause after " + std::to_string(4000 + 24000 + 9600));
  EXPECT_EQ(sink.events[2], "begin@" + std::to_string(56000 - 4000));
  EXPECT_EQ(sink.events[3], "end:pause after " + std::to_string(4000 + 16000 + 9600));
  // Each frame's verdict comes with it: the lead, the speech, the pause.
  auto utterance = [](std::size_t speech) { return std::string(25, '.') + std::string(speech, 's') + std::string(60, '.'); };
  EXPECT_EQ(sink.verdicts, utterance(150) + utterance(100));
}

// A microphone's offset is no sound: quiet speech on top of one is found as
// it is without it.
TEST(Segmenter, AnOffsetIsNoSound) {
  auto offset = [](std::vector<std::int16_t> audio, int by) {
    for (auto& s : audio) s = std::int16_t(s + by);
    return audio;
  };
  Recorder clean, shifted;
  Segmenter a, b;
  auto audio = join({quiet(1.0), voice(1.5, 0.01), quiet(1.0)});
  a.push(audio, clean);
  b.push(offset(audio, 655), shifted);  // 0.02 of full scale, 6 dB above the voice's peak
  ASSERT_EQ(clean.events.size(), 2u);
  EXPECT_EQ(shifted.events, clean.events);
  EXPECT_EQ(shifted.verdicts, clean.verdicts);
}

// In the stream's first second the utterance keeps all the audio before the
// speech.
TEST(Segmenter, SpeechLateInTheFirstSecondKeepsTheSilenceBeforeIt) {
  Segmenter segmenter;
  Recorder sink;
  auto audio = join({quiet(0.9), voice(1.0), quiet(1.0)});
  segmenter.push(audio, sink);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], "begin@0");
  EXPECT_EQ(sink.verdicts.substr(0, 91), std::string(90, '.') + "s");
}

TEST(Segmenter, FeedingInOddPiecesChangesNothing) {
  auto audio = join({quiet(0.7), voice(1.2), quiet(0.9), voice(0.8)});
  Segmenter whole, pieces;
  Recorder a, b;
  whole.push(audio, a);
  whole.finish(a);
  for (std::size_t at = 0; at < audio.size(); at += 997)
    pieces.push(std::span(audio).subspan(at, std::min<std::size_t>(997, audio.size() - at)), b);
  pieces.finish(b);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.verdicts, b.verdicts);
  ASSERT_EQ(a.events.size(), 4u);
  EXPECT_EQ(a.events.back(), "end:cut after " + std::to_string(4000 + 12800));
}

TEST(Segmenter, SpeechFromTheFirstSampleIsKept) {
  Segmenter segmenter;
  Recorder sink;
  auto audio = join({voice(1.0), quiet(1.0)});
  segmenter.push(audio, sink);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], "begin@0");
}

TEST(Segmenter, EndlessSpeechIsCutEveryThirtySeconds) {
  Segmenter segmenter;
  Recorder sink;
  auto audio = voice(65.0);
  segmenter.push(audio, sink);
  ASSERT_GE(sink.events.size(), 4u);
  EXPECT_EQ(sink.events[1], "end:cut after 480000");
  EXPECT_EQ(sink.events[3], "end:cut after 480000");
  EXPECT_TRUE(segmenter.in_utterance());
}

TEST(Segmenter, FinishStartsOverAtPositionZero) {
  Segmenter segmenter;
  Recorder sink;
  auto audio = join({quiet(1.0), voice(1.0)});
  segmenter.push(audio, sink);
  segmenter.finish(sink);
  segmenter.push(audio, sink);
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0], sink.events[2]);
}

}  // namespace
}  // namespace needle
