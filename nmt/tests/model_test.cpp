// Loading model folders: layouts across versions, weight types, vocabularies, refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "model.hpp"
#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::testing::Attributes;
using nmt::testing::TempDir;
using nmt::testing::TransformerOptions;
using nmt::testing::Weights;
using Pieces = std::vector<std::string>;

const Pieces kVocabulary = {"<blank>", "<s>", "</s>", "a", "b", "c", "d", "e", "f", "g", "h"};

TransformerOptions random_options() {
  TransformerOptions o;
  o.vocabulary = kVocabulary;
  return o;
}

const std::vector<Pieces> kBatch = {{"a", "b", "c"}, {"h", "g"}, {"d", "e", "f", "a", "b"}};

std::vector<nmt::TranslationResult> translate(const std::string& dir) {
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = 12;
  options.return_scores = true;
  return nmt::Translator(dir, {1}).translate_batch(kBatch, options);
}

void expect_same(const std::vector<nmt::TranslationResult>& x, const std::vector<nmt::TranslationResult>& y,
                 float tolerance, const std::string& what) {
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].hypotheses, y[i].hypotheses) << what << " sentence " << i;
    EXPECT_NEAR(x[i].scores.at(0), y[i].scores.at(0), tolerance) << what << " sentence " << i;
  }
}

std::vector<nmt::TranslationResult> translate_random(const TransformerOptions& o) {
  TempDir dir;
  nmt::testing::write_random_transformer(dir.path(), o);
  return translate(dir.str());
}

TEST(Model, TheSameWeightsTranslateTheSameAcrossLayouts) {
  for (bool pre_norm : {true, false}) {
    auto o = random_options();
    o.pre_norm = pre_norm;
    const auto reference = translate_random(o);
    for (std::uint32_t version : {3u, 4u, 5u}) {
      auto v = o;
      v.binary_version = version;
      expect_same(reference, translate_random(v), 1e-6f, "binary version " + std::to_string(version));
    }
    auto top = o;
    top.revision = 4;
    top.attributes = Attributes::top_level;
    expect_same(reference, translate_random(top), 1e-6f, "attributes of revision 4");
    auto positions = o;
    positions.stored_positions = true;
    const auto stored = translate_random(positions);  // different weights: only needs to run
    EXPECT_EQ(stored.size(), kBatch.size());
  }
}

TEST(Model, AliasesShareTheVariableTheyName) {
  TempDir dir;
  auto o = random_options();
  nmt::testing::write_random_transformer(dir.path() / "alias", o);
  // The same model with the alias written out as a copy of its variable.
  auto file = nmt::read_model_file((dir.path() / "alias" / "model.bin").string());
  ASSERT_FALSE(file.aliases.empty());
  nmt::testing::ModelWriter w(file.binary_version, file.architecture, file.architecture_revision);
  for (const auto& [name, var] : file.variables) {
    std::vector<std::uint32_t> shape(var->shape.begin(), var->shape.end());
    w.add_raw(name, shape, var->dtype, var->bytes);
  }
  for (const auto& [alias, target] : file.aliases) {
    const auto& var = *file.variables.at(target);
    w.add_raw(alias, std::vector<std::uint32_t>(var.shape.begin(), var.shape.end()), var.dtype, var.bytes);
  }
  std::filesystem::copy(dir.path() / "alias", dir.path() / "copy");
  w.write(dir.path() / "copy" / "model.bin");
  expect_same(translate((dir.path() / "alias").string()), translate((dir.path() / "copy").string()), 1e-6f, "copy");

  // Shared matrices are converted once and stay shared.
  const auto model = nmt::load_model((dir.path() / "alias").string());
  EXPECT_EQ(model->projection.weight.get(), model->decoder.embeddings.get());
}

TEST(Model, HalfPrecisionWeightsRunAsFloat32) {
  auto o = random_options();
  const auto f32 = translate_random(o);
  o.weights = Weights::f16;
  expect_same(f32, translate_random(o), 2e-2f, "float16");
}

TEST(Model, Int8ModelsStayInt8AndFloatModelsFloat) {
  TempDir dir;
  auto o = random_options();
  o.weights = Weights::int8;
  nmt::testing::write_random_transformer(dir.path() / "int8", o);
  o.weights = Weights::f32;
  nmt::testing::write_random_transformer(dir.path() / "f32", o);
  const auto int8 = nmt::load_model((dir.path() / "int8").string());
  EXPECT_TRUE(int8->int8);
  EXPECT_TRUE(int8->decoder.layers.at(0).ffn.in.weight->quantized());
  EXPECT_TRUE(int8->decoder.layers.at(0).ffn.in.weight->f.empty());
  EXPECT_TRUE(int8->encoder.embeddings->quantized());
  const auto f32 = nmt::load_model((dir.path() / "f32").string());
  EXPECT_FALSE(f32->int8);
  EXPECT_FALSE(f32->decoder.layers.at(0).ffn.in.weight->quantized());
  // int8 arithmetic stays close to the float model it was quantized from.
  const auto a = translate((dir.path() / "int8").string());
  const auto b = translate((dir.path() / "f32").string());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i].scores[0], b[i].scores[0], 0.2f) << i;
}

TEST(Model, OldRevisionsTakeTheHeadCountFromTheArchitectureName) {
  TempDir dir;
  auto o = random_options();
  o.depth = 32;
  o.revision = 2;
  o.attributes = Attributes::absent;
  o.architecture = "TransformerBig";
  nmt::testing::write_random_transformer(dir.path() / "big", o);
  o.architecture = "TransformerBase";
  nmt::testing::write_random_transformer(dir.path() / "base", o);
  EXPECT_EQ(nmt::load_model((dir.path() / "big").string())->encoder.num_heads, 16);
  EXPECT_EQ(nmt::load_model((dir.path() / "base").string())->decoder.num_heads, 8);
}

TEST(Model, ReadsVocabulariesAsTheFolderHoldsThem) {
  TempDir dir;
  nmt::testing::write_random_transformer(dir.path(), random_options());
  auto model = nmt::load_model(dir.str());
  EXPECT_EQ(model->source_vocabulary.get(), model->target_vocabulary.get());
  EXPECT_EQ(model->source_vocabulary->token(model->source_vocabulary->size() - 1), "<unk>");

  // JSON comes before text; separate vocabularies; carriage returns ending every line.
  auto tokens = kVocabulary;
  tokens.push_back("<unk>");
  std::string json = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) json += (i ? ",\"" : "\"") + tokens[i] + "\"";
  nmt::testing::write_text(dir.path() / "shared_vocabulary.json", json + "]");
  nmt::testing::write_text(dir.path() / "shared_vocabulary.txt", "garbage\n");
  model = nmt::load_model(dir.str());
  EXPECT_EQ(model->target_vocabulary->id("h"), 10u);

  std::filesystem::remove(dir.path() / "shared_vocabulary.json");
  std::filesystem::remove(dir.path() / "shared_vocabulary.txt");
  std::string crlf;
  for (const auto& t : kVocabulary) crlf += t + "\r\n";
  nmt::testing::write_text(dir.path() / "source_vocabulary.txt", crlf);
  nmt::testing::write_vocabulary(dir.path() / "target_vocabulary.txt", kVocabulary);
  model = nmt::load_model(dir.str());
  EXPECT_NE(model->source_vocabulary.get(), model->target_vocabulary.get());
  EXPECT_EQ(model->source_vocabulary->id("b"), 4u);
  EXPECT_EQ(model->source_vocabulary->id("zzz"), model->source_vocabulary->unk_id());
}

// Each case damages a good model folder and expects a failure naming the problem.
TEST(Model, RefusesWhatItCannotRunWithAClearText) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
    const char* message;
  };
  auto rewrite = [](const std::filesystem::path& dir, std::function<void(nmt::testing::ModelWriter&)> extra,
                    std::string architecture = "TransformerSpec", std::uint32_t revision = 7) {
    auto file = nmt::read_model_file((dir / "model.bin").string());
    nmt::testing::ModelWriter w(file.binary_version, architecture, revision);
    for (const auto& [name, var] : file.variables)
      w.add_raw(name, std::vector<std::uint32_t>(var->shape.begin(), var->shape.end()), var->dtype, var->bytes);
    for (const auto& [alias, target] : file.aliases) w.add_alias(alias, target);
    extra(w);
    w.write(dir / "model.bin");
  };
  const std::vector<Case> cases = {
      {"no folder", [](const auto& d) { std::filesystem::remove_all(d); }, "does not exist"},
      {"no model.bin", [](const auto& d) { std::filesystem::remove(d / "model.bin"); }, "has no model.bin"},
      {"other architecture", [&](const auto& d) { rewrite(d, [](auto&) {}, "WhisperSpec"); },
       "unsupported model: architecture \"WhisperSpec\""},
      {"newer revision", [&](const auto& d) { rewrite(d, [](auto&) {}, "TransformerSpec", 8); },
       "unsupported model: architecture revision 8"},
      {"relative positions", [&](const auto& d) {
         rewrite(d, [](auto& w) { w.add("encoder/layer_0/self_attention/relative_position_keys", {3, 16}, std::vector<float>(48)); });
       }, "unsupported model"},
      {"repeated variable", [&](const auto& d) { rewrite(d, [](auto& w) { w.add_scalar_i8("decoder/pre_norm", 0); }); },
       "damaged"},
      {"no target vocabulary", [](const auto& d) { std::filesystem::remove(d / "shared_vocabulary.txt"); }, "no target vocabulary"},
      {"vocabulary size", [](const auto& d) { nmt::testing::write_vocabulary(d / "shared_vocabulary.txt", {"<s>", "</s>"}); },
       "tokens but the model"},
      {"no config", [](const auto& d) { std::filesystem::remove(d / "config.json"); }, "config.json is missing"},
      {"config not JSON", [](const auto& d) { nmt::testing::write_text(d / "config.json", "{"); }, "config.json is not valid JSON"},
      {"no start token", [](const auto& d) {
         nmt::testing::write_text(d / "config.json", R"({"unk_token":"<unk>","bos_token":"<s>","eos_token":"</s>","decoder_start_token":null})");
       }, "no decoder start token"},
      {"damaged model.bin", [](const auto& d) { std::filesystem::resize_file(d / "model.bin", 100); }, "truncated"},
      {"a folder in place of model.bin", [](const auto& d) {
         std::filesystem::remove(d / "model.bin");
         std::filesystem::create_directory(d / "model.bin");
       }, "has no model.bin"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto model = dir.path() / "model";
    nmt::testing::write_random_transformer(model, random_options());
    c.damage(model);
    try {
      nmt::Translator translator(model.string());
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const nmt::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
