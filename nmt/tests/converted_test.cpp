// Folders written by CTranslate2's own converter code (tests/data/converted): the runtime
// reads them, and the test writer writes the same files from the same weights.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model.hpp"
#include "model_file.hpp"
#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::testing::Layout;
using nmt::testing::Weights;

// NMT_TEST_DATA_DIR is a macro that has to be defined when the tests are compiled.
const std::filesystem::path kConverted = std::filesystem::path(NMT_TEST_DATA_DIR) / "converted";

// A converted folder, with the layout and weight storage the test writer needs to reproduce it.
struct Folder {
  const char* name;
  Layout layout;
  Weights weights;
};

const Folder kFolders[] = {
    {"v2.24.0-none", Layout::ct2_2, Weights::f32},        {"v2.24.0-int8", Layout::ct2_2, Weights::int8},
    {"v3.0.0-none", Layout::ct2_3_0, Weights::f32},       {"v3.0.0-int8", Layout::ct2_3_0, Weights::int8},
    {"v4.8.1-none", Layout::ct2_4, Weights::f32},         {"v4.8.1-int8", Layout::ct2_4, Weights::int8},
    {"v4.8.1-int8_float16", Layout::ct2_4, Weights::int8_f16}, {"v4.8.1-float16", Layout::ct2_4, Weights::f16},
};

// Binary mode keeps line endings as they are. A file that cannot be opened reads as an empty
// string, so comparing it with a file that has content fails.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Scores are requested because the reduced-precision folders are compared by score alone. The
// three sentences differ in length, so the batch is uneven.
std::vector<nmt::TranslationResult> translate(const std::filesystem::path& dir) {
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = 10;
  options.return_scores = true;
  return nmt::Translator(dir.string(), {1}).translate_batch({{"a", "b", "c"}, {"h", "g"}, {"d", "e", "f", "a"}}, options);
}

TEST(ConvertedFolders, LoadAndTranslateAlikeAcrossReleases) {
  const auto reference = translate(kConverted / "v4.8.1-none");
  for (const auto& folder : kFolders) {
    const auto model = nmt::load_model((kConverted / folder.name).string());
    // The int8 flag is expected for int8_f16 as well, while plain f16 must load as a model without
    // it.
    EXPECT_EQ(model->int8, folder.weights == Weights::int8 || folder.weights == Weights::int8_f16) << folder.name;
    EXPECT_EQ(model->projection.weight, model->decoder.embeddings) << folder.name;
    EXPECT_EQ(model->encoder.embeddings, model->decoder.embeddings) << folder.name;
    const auto results = translate(kConverted / folder.name);
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Float32 folders hold the same numbers in different layouts, so tokens must match and
      // scores agree to 1e-6. Other storage rounds the weights, which may change a close choice of
      // token, so only the first score is held to 0.1.
      if (folder.weights == Weights::f32) {
        EXPECT_EQ(results[i].hypotheses, reference[i].hypotheses) << folder.name << " " << i;
        EXPECT_NEAR(results[i].scores[0], reference[i].scores[0], 1e-6) << folder.name << " " << i;
      } else {
        EXPECT_NEAR(results[i].scores[0], reference[i].scores[0], 0.1) << folder.name << " " << i;
      }
    }
  }
}

// The float32 weights of the current folder, written by the test writer in each folder's
// layout and storage, give the converter's files byte for byte.
TEST(ConvertedFolders, TheWriterWritesTheSameFiles) {
  const auto file = nmt::read_model_file((kConverted / "v4.8.1-none" / "model.bin").string());
  nmt::testing::TransformerWeights weights;
  // Set by hand because add skips scalars and anything that is not float32.
  weights.heads = 2;
  auto add = [&](const std::string& name, const nmt::Variable& var) {
    if (var.dtype != nmt::DType::f32 || var.shape.empty()) return;  // attributes come from the options
    // The writer's weights are keyed without the "_0" that this layout puts in the encoder
    // embedding's name.
    const auto key = name == "encoder/embeddings_0/weight" ? "encoder/embeddings/weight" : name;
    weights.tensors[key] = {std::vector<std::uint32_t>(var.shape.begin(), var.shape.end()),
                            std::vector<float>(var.data<float>(), var.data<float>() + var.size())};
  };
  for (const auto& [name, var] : file.variables) add(name, *var);
  // An alias is a second name for a stored variable. It is added as a full tensor, so the writer
  // finds the weights under every name.
  for (const auto& [alias, target] : file.aliases) add(alias, *file.variables.at(target));
  // A token's position is its id, so the order must match the converted folders or the vocabulary
  // files would differ.
  std::vector<std::string> vocabulary = {"<blank>", "<s>", "</s>", "a", "b", "c", "d", "e", "f", "g", "h", "<unk>"};

  for (const auto& folder : kFolders) {
    // A new directory for each folder, so the file count below sees only what this round wrote.
    nmt::testing::TempDir dir;
    nmt::testing::TransformerOptions o;
    o.layout = folder.layout;
    o.weights = folder.weights;
    o.vocabulary = vocabulary;
    nmt::testing::write_transformer(dir.path(), o, weights);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kConverted / folder.name)) {
      const auto name = entry.path().filename().string();
      names.push_back(name);
      // EXPECT_TRUE on the comparison keeps a failure from printing whole binary files, as
      // EXPECT_EQ would.
      EXPECT_TRUE(read(entry.path()) == read(dir.path() / name)) << folder.name << " " << name;
    }
    // The loop above finds files that are missing or different; the equal count also rules out
    // extra files from the writer.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(names.size()))
        << folder.name;
  }
}

}  // namespace
