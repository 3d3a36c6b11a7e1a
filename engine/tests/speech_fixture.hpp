// Spoken English for the engine's tests and benchmarks: espeak-ng (or flite)
// speaks, sox turns the speech into 16 kHz mono float samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace needle_test {

// The phrases of tests/data/phrases.gram, in its order.
const std::vector<std::string>& grammar_phrases();

// How espeak-ng speaks: a voice ("en-us", "en-gb", "en-us+f3", ...) and a
// speed in words per minute.
struct Voice {
  std::string name = "en-us";
  int words_per_minute = 175;
};

// `text` spoken in `voice` (US English by default); the same text and voice
// always give the same samples.
std::vector<float> speak(const std::string& text, const Voice& voice = {});

// `text` spoken by flite in one of its voices ("slt", "rms", "awb", "kal16", ...).
std::vector<float> speak_flite(const std::string& text, const std::string& voice);

// The samples of an audio file (any format sox reads), as 16 kHz mono floats.
std::vector<float> read_audio(const std::string& path);

std::vector<float> silence(double seconds);

// Appends `more` to `all`.
void append(std::vector<float>& all, const std::vector<float>& more);

std::vector<std::uint8_t> read_bytes(const std::string& path);

}  // namespace needle_test
