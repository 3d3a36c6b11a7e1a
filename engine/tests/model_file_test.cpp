/*
 * Encodes model configurations to bytes and decodes them back, expecting an equal configuration
 * from intact bytes and a ModelFormatError from a configuration or bytes that must be refused.
 */
#include "model_file.hpp"

#include <gtest/gtest.h>

namespace needle {
namespace {

ModelConfig config_with(SearchKind kind, std::string value) {
  ModelConfig config;
  config.acoustic_model = "/models/en-us";
  config.dictionary = "/models/cmudict-en-us.dict";
  config.search = kind;
  config.search_value = std::move(value);
  return config;
}

TEST(ModelFile, EveryKindOfSearchSurvivesTheRoundTrip) {
  // The grammar text has newlines and characters of more than one byte, so a length counted in
  // characters would not bring it back whole.
  for (const auto& config :
       {config_with(SearchKind::language_model, "/models/en-us.lm.bin"),
        config_with(SearchKind::grammar_file, "/models/phrases.gram"),
        config_with(SearchKind::grammar_text, "#JSGF V1.0;\ngrammar g;\npublic <a> = café ☕;\n")}) {
    auto bytes = encode_model(config);
    EXPECT_EQ(decode_model(bytes), config);
  }
}

TEST(ModelFile, EncodingRefusesWhatCouldNotBeLoaded) {
  // Only the missing leading slash sets this apart from the language model config that encodes
  // above.
  auto relative = config_with(SearchKind::language_model, "models/en-us.lm.bin");
  EXPECT_THROW(encode_model(relative), ModelFormatError);
  auto empty_grammar = config_with(SearchKind::grammar_text, "");
  EXPECT_THROW(encode_model(empty_grammar), ModelFormatError);
}

TEST(ModelFile, EveryByteOfTheHeaderAndPayloadIsChecked) {
  auto bytes = encode_model(config_with(SearchKind::grammar_file, "/models/phrases.gram"));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A fresh copy each time keeps the damage to one flipped bit, so no earlier change can cause
    // the throw.
    auto damaged = bytes;
    damaged[i] ^= 0x01;
    EXPECT_THROW(decode_model(damaged), ModelFormatError) << "byte " << i;
  }
  for (std::size_t size = 0; size < bytes.size(); ++size)
    EXPECT_THROW(decode_model(std::span(bytes).first(size)), ModelFormatError) << "size " << size;
}

}  // namespace
}  // namespace needle
