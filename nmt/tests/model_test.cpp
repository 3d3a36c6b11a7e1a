// Loading model folders: layouts across versions, weight types, vocabularies, refusals.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>

#include "file_io.hpp"
#include "products.hpp"
#include "kernels.hpp"
#include "model.hpp"
#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::testing::Activation;
using nmt::testing::DecoderStart;
using nmt::testing::Layout;
using nmt::testing::TempDir;
using nmt::testing::TransformerOptions;
using nmt::testing::Weights;
using Pieces = std::vector<std::string>;

// A token's id is its position here, so "h" is 10. The list has 11 entries and no "<unk>";
// write_random_transformer appends that one, which is why models built from it have 12 embedding
// rows and error texts below speak of 12.
const Pieces kVocabulary = {"<blank>", "<s>", "</s>", "a", "b", "c", "d", "e", "f", "g", "h"};

// Settings not named here keep the defaults of TransformerOptions, and the tests lean on those:
// they expect two heads and width 16 in the loaded models and in the refusal texts. A changed
// default has to be followed through these expectations.
TransformerOptions random_options() {
  TransformerOptions o;
  o.vocabulary = kVocabulary;
  return o;
}

// The sentences have 3, 2 and 5 pieces, so one batch mixes lengths, and the pieces all come from
// kVocabulary, so none of them maps to the unknown token.
const std::vector<Pieces> kBatch = {{"a", "b", "c"}, {"h", "g"}, {"d", "e", "f", "a", "b"}};

// The folder is loaded afresh on each call. Scores have to be requested because expect_same and
// the weight type tests read scores.at(0), and the length cap of 12 bounds the decoding, since
// random weights need not favour the end token early.
std::vector<nmt::TranslationResult> translate(const std::string& dir) {
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = 12;
  options.return_scores = true;
  return nmt::Translator(dir, {1}).translate_batch(kBatch, options);
}

// Hypotheses must agree piece by piece, while scores may differ by the tolerance and are compared
// for the best hypothesis alone. The size assertion protects y[i]; when it fails it leaves this
// helper, not the calling test, which goes on.
void expect_same(const std::vector<nmt::TranslationResult>& x, const std::vector<nmt::TranslationResult>& y,
                 float tolerance, const std::string& what) {
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].hypotheses, y[i].hypotheses) << what << " sentence " << i;
    EXPECT_NEAR(x[i].scores.at(0), y[i].scores.at(0), tolerance) << what << " sentence " << i;
  }
}

// The tensors come from the seed and the shape options, not from the layout or weight type. Two
// calls that differ in those alone therefore start from the same float values and their
// translations can be compared. The folder is removed when this returns, after the translation has
// finished.
std::vector<nmt::TranslationResult> translate_random(const TransformerOptions& o) {
  TempDir dir;
  nmt::testing::write_random_transformer(dir.path(), o);
  return translate(dir.str());
}

// Listed from the oldest to the newest; their revisions are 3, 3, 4, 5 and 7, as revision() gives
// them.
constexpr Layout kLayouts[] = {Layout::ct2_1_2, Layout::ct2_1_4, Layout::ct2_2, Layout::ct2_3_0, Layout::ct2_4};

// Mirrors the refusals of write_transformer, which throws std::invalid_argument for a setting the
// layout has no place for. The two must change together: a combination let through here but
// refused there ends the test with an exception, and one held back here is silently left untested.
bool expressible(Layout layout, const TransformerOptions& o) {
  const auto rev = nmt::testing::revision(layout);
  // This layout stores the head count and none of the other settings, so a model can be written in
  // it only if it has exactly the values the loader has to assume.
  if (layout == Layout::ct2_1_2)
    return o.pre_norm && o.activation == Activation::relu && o.scale_embeddings && !o.add_source_bos &&
           !o.add_source_eos && o.start == DecoderStart::bos;
  // Swish and the zero start need revision 4, so both pass for ct2_2 and fail for ct2_1_4. Stored
  // positions, separate embeddings and an untied projection are not checked at all, because they
  // show in the tensors, which are written in all layouts.
  if (rev < 4 && (o.start == DecoderStart::zero_embedding || o.activation == Activation::swish)) return false;
  if (rev < 7 && (o.activation == Activation::gelu || o.activation == Activation::gelu_sigmoid)) return false;
  return true;
}

// The function changes a fresh random_options() in place, so an entry states just its difference
// from the defaults; the name goes into the failure messages.
struct Variant {
  const char* name;
  std::function<void(TransformerOptions&)> set;
};

// An entry added here runs through all layouts that expressible admits, without further code. The
// first entry changes nothing and stands for the defaults.
const std::vector<Variant> kVariants = {
    {"pre-norm", [](auto&) {}},
    {"post-norm", [](auto& o) { o.pre_norm = false; }},
    {"gelu_tanh", [](auto& o) { o.activation = Activation::gelu_tanh; }},
    {"gelu", [](auto& o) { o.activation = Activation::gelu; }},
    {"gelu_sigmoid", [](auto& o) { o.activation = Activation::gelu_sigmoid; }},
    {"swish", [](auto& o) { o.activation = Activation::swish; }},
    {"separate embeddings", [](auto& o) { o.shared_embeddings = false; }},
    {"untied projection", [](auto& o) { o.tied_projection = false; }},
    {"separate and untied", [](auto& o) { o.shared_embeddings = false; o.tied_projection = false; }},
    {"stored positions", [](auto& o) { o.stored_positions = true; }},
    {"unscaled embeddings", [](auto& o) { o.scale_embeddings = false; }},
    {"source bos and eos", [](auto& o) { o.add_source_bos = o.add_source_eos = true; }},
    {"start from </s>", [](auto& o) { o.start = DecoderStart::eos; }},
    {"Marian", [](auto& o) {
       // Several settings change at once, to catch a loader that handles them singly but not
       // together. The zero start and swish limit this variant to the layouts from revision 4 on:
       // ct2_2, ct2_3_0 and ct2_4.
       o.start = DecoderStart::zero_embedding;
       o.add_source_eos = true;
       o.activation = Activation::swish;
       o.pre_norm = false;
     }},
};

// Every variant, written as each converter line writes it, loads with the settings it was
// written with and translates exactly as the current layout of the same weights does.
TEST(Model, EveryConverterLayoutOfEveryVariantLoadsAndTranslatesTheSame) {
  for (const auto& variant : kVariants) {
    auto o = random_options();
    variant.set(o);
    // Computed once per variant from the default layout, before the loop, so that the layouts are
    // all measured against one result.
    const auto reference = translate_random(o);
    for (const Layout layout : kLayouts) {
      if (!expressible(layout, o)) continue;
      const std::string what = std::string(variant.name) + " in " + nmt::testing::layout_name(layout);
      // A copy, so that o keeps the default layout and the expectations below read the settings as
      // the variant made them.
      auto v = o;
      v.layout = layout;
      TempDir dir;
      nmt::testing::write_random_transformer(dir.path(), v);
      // Loaded directly to look at the fields; translate() below loads the same folder a second
      // time through the Translator.
      const auto model = nmt::load_model(dir.str());
      EXPECT_EQ(model->binary_version, nmt::testing::binary_version(layout)) << what;
      // Layouts before revision 5 store one global value for settings such as pre_norm and
      // activation, later ones a value per stack. Checking both stacks shows that a global value
      // reaches the encoder as well as the decoder.
      for (const auto* stack : {&model->encoder, &model->decoder}) {
        EXPECT_EQ(stack->pre_norm, o.pre_norm) << what;
        EXPECT_EQ(static_cast<int>(stack->activation), static_cast<int>(o.activation)) << what;
        EXPECT_EQ(stack->num_heads, 2) << what;
        EXPECT_EQ(stack->scale_embeddings, o.scale_embeddings) << what;
        // The writer stores a position table only on request, so an empty table tells the loaded
        // model that none came with the file.
        EXPECT_EQ(stack->position_table.empty(), !o.stored_positions) << what;
        // A final normalization is written for pre-norm models only, so its presence has to follow
        // that setting.
        EXPECT_EQ(stack->final_norm.present(), o.pre_norm) << what;
      }
      // Compares pointers, not values. The writer turns equal tensors into aliases, and an alias
      // must end up as the same matrix in memory; two equal copies would fail here. The separate
      // variants check the opposite, that distinct tables stay distinct.
      EXPECT_EQ(model->encoder.embeddings == model->decoder.embeddings, o.shared_embeddings) << what;
      EXPECT_EQ(model->projection.weight == model->decoder.embeddings, o.tied_projection) << what;
      EXPECT_EQ(model->add_source_bos, o.add_source_bos) << what;
      EXPECT_EQ(model->add_source_eos, o.add_source_eos) << what;
      EXPECT_EQ(model->start_from_zero_embedding, o.start == DecoderStart::zero_embedding) << what;
      // A model that starts from a zero embedding still names "</s>" as its start token, so this
      // comparison has two outcomes for three kinds of start. The line above is what tells the
      // zero start from a start with "</s>".
      EXPECT_EQ(model->decoder_start_token, o.start == DecoderStart::bos ? "<s>" : "</s>") << what;
      expect_same(reference, translate(dir.str()), 1e-6f, what);
    }
  }
}

// Stored weight types of every layout that has them; int8 runs with int8 arithmetic and
// stays close to the float model it was quantized from.
TEST(Model, EveryWeightTypeOfEveryLayoutLoadsAndTranslates) {
  // With sharing on, the encoder table, decoder table and projection are one stored matrix; with
  // it off they are three, each quantized with its own scales.
  for (bool shared : {true, false}) {
    auto o = random_options();
    o.shared_embeddings = o.tied_projection = shared;
    const auto reference = translate_random(o);
    for (const Layout layout : kLayouts) {
      for (const Weights weights : {Weights::f16, Weights::int8, Weights::int8_f16}) {
        // Leaves int8 alone for the two 1.x layouts and three types for the other three: 2 × 1 + 3
        // × 3 = 11 models for each value of `shared`, 22 in all.
        if (weights != Weights::int8 && nmt::testing::revision(layout) < 4) continue;  // 1.x wrote int8 and int16
        const std::string what = std::string(nmt::testing::layout_name(layout)) + " weights " +
                                 std::to_string(static_cast<int>(weights)) + (shared ? " shared" : "");
        auto v = o;
        v.layout = layout;
        v.weights = weights;
        TempDir dir;
        nmt::testing::write_random_transformer(dir.path(), v);
        const auto model = nmt::load_model(dir.str());
        // Weights::int8_f16 counts as int8 as well: its matrices are int8 and half precision is
        // used for the remaining float arrays, so both int8 types must give a quantized model.
        EXPECT_EQ(model->int8, weights != Weights::f16) << what;
        EXPECT_EQ(model->decoder.layers.at(0).ffn.in.weight->quantized(), weights != Weights::f16) << what;
        EXPECT_EQ(model->projection.weight == model->decoder.embeddings, shared) << what;
        const auto results = translate(dir.str());
        // Scores are compared but not pieces, because rounded weights may turn a close choice
        // between two pieces. The bound is 0.02 for half precision and 0.2 for the coarser int8
        // codes.
        for (std::size_t i = 0; i < results.size(); ++i)
          EXPECT_NEAR(results[i].scores.at(0), reference[i].scores.at(0), weights == Weights::f16 ? 2e-2f : 0.2f)
              << what << " sentence " << i;
      }
    }
  }
}

// The converters keep one copy of equal tensors and alias the others to the alphabetically
// first name, scales following their weights.
TEST(Model, TheWriterAliasesAsTheConvertersDo) {
  TempDir dir;
  auto o = random_options();
  o.weights = Weights::int8;
  nmt::testing::write_random_transformer(dir.path(), o);
  const auto file = nmt::read_model_file((dir.path() / "model.bin").string());
  // Three names share one tensor by default. "decoder/embeddings/weight" sorts first and keeps the
  // data, so the other two point straight at it rather than at each other; the aliases themselves
  // are also in name order.
  EXPECT_EQ(file.aliases, (std::vector<std::pair<std::string, std::string>>{
                              {"decoder/projection/weight", "decoder/embeddings/weight"},
                              {"encoder/embeddings_0/weight", "decoder/embeddings/weight"}}));
  // Aliased names are skipped before quantization, so scales exist for the kept name alone. A
  // reader has to find the scale through the alias target.
  EXPECT_TRUE(file.variables.count("decoder/embeddings/weight_scale"));
  EXPECT_FALSE(file.variables.count("encoder/embeddings_0/weight_scale"));
  // The stored types are part of the layout: the head count takes two bytes from revision 5 on,
  // while flags take one.
  EXPECT_EQ(file.variables.at("decoder/num_heads")->dtype, nmt::DType::i16);
  EXPECT_EQ(file.variables.at("encoder/multi_query_attention")->dtype, nmt::DType::i8);
  // An empty string sorts before any real name, so the first comparison holds, and the strict
  // order also rules out two equal names.
  std::string previous;
  for (const auto& [name, var] : file.variables) EXPECT_LT(previous, name), previous = name;
}

TEST(Model, AliasesShareTheVariableTheyName) {
  TempDir dir;
  auto o = random_options();
  nmt::testing::write_random_transformer(dir.path() / "alias", o);
  // The same model with the alias written out as a copy of its variable.
  auto file = nmt::read_model_file((dir.path() / "alias" / "model.bin").string());
  // Without an alias the rewritten file would hold the same entries as the first, and the
  // comparison below would prove nothing.
  ASSERT_FALSE(file.aliases.empty());
  // Keeps the version, architecture and revision of the source file, so that the two files differ
  // in their aliases and nothing else.
  nmt::testing::ModelWriter w(file.binary_version, file.architecture, file.architecture_revision);
  for (const auto& [name, var] : file.variables) {
    std::vector<std::uint32_t> shape(var->shape.begin(), var->shape.end());
    w.add_raw(name, shape, var->dtype, var->bytes);
  }
  // Each alias becomes a variable with the shape, type and bytes of its target. No alias is added
  // to this writer, so its alias table is written with a count of zero.
  for (const auto& [alias, target] : file.aliases) {
    const auto& var = *file.variables.at(target);
    w.add_raw(alias, std::vector<std::uint32_t>(var.shape.begin(), var.shape.end()), var.dtype, var.bytes);
  }
  // Creates the folder and takes over the config and vocabulary files. This has to come first,
  // since ModelWriter::write does not create folders and replaces the copied model.bin.
  std::filesystem::copy(dir.path() / "alias", dir.path() / "copy");
  w.write(dir.path() / "copy" / "model.bin");
  expect_same(translate((dir.path() / "alias").string()), translate((dir.path() / "copy").string()), 1e-6f, "copy");

  // Shared matrices are converted once and stay shared.
  const auto model = nmt::load_model((dir.path() / "alias").string());
  EXPECT_EQ(model->projection.weight.get(), model->decoder.embeddings.get());
}

TEST(Model, HalfPrecisionWeightsRunAsFloat32) {
  // The reference is made before the weight type changes; the seed stays the same, so both models
  // round from the same float values. The pieces must match exactly here, and just the scores get
  // a tolerance of 0.02.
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
  // Set explicitly after the int8 folder is written; both folders hold the same random tensors and
  // differ in the stored type.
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
  // Sentence by sentence, the best scores may differ by 0.2; the pieces are not compared, since
  // quantization may change a near tie.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i].scores[0], b[i].scores[0], 0.2f) << i;
}

// A parsed model.bin is owned by the one model built from it, whose int8 weights are packed
// in its bytes: a copy would share them with a second model.
static_assert(!std::is_copy_constructible_v<nmt::ModelFile> && !std::is_copy_assignable_v<nmt::ModelFile>,
              "a ModelFile cannot be copied");
static_assert(std::is_nothrow_move_constructible_v<nmt::ModelFile>, "a ModelFile moves into the model built from it");

// Int8 sums are exact up to a depth; an int8 model with deeper products is refused at load,
// naming the matrix (here the feed-forward output, whose depth is the inner size).
TEST(Model, Int8ModelsDeeperThanTheExactSumsAreRefused) {
  // Tries the limit itself and one more, 131071 and 131072. The message expected below spells out
  // both numbers, so it must follow a change of the constant.
  for (const std::int64_t inner : {nmt::kernels::kInt8MaxDepth, nmt::kernels::kInt8MaxDepth + 1}) {
    SCOPED_TRACE(inner);
    TempDir dir;
    auto o = random_options();
    o.weights = Weights::int8;
    // One layer of width 8 keeps the model small although the inner size is huge: the matrix at
    // the limit has 8 rows, so about a million codes.
    o.encoder_layers = o.decoder_layers = 1;
    o.depth = 8;
    o.heads = 1;
    o.ffn = static_cast<std::uint32_t>(inner);
    nmt::testing::write_random_transformer(dir.path(), o);
    // At the limit the model has to translate and not just load, so that products of the greatest
    // allowed depth are really computed.
    if (inner <= nmt::kernels::kInt8MaxDepth) {
      EXPECT_EQ(translate(dir.str()).size(), kBatch.size());
      continue;
    }
    try {
      nmt::load_model(dir.str());
      ADD_FAILURE() << "loaded";
    } catch (const nmt::Error& e) {
      // The feed-forward output is stored as width × inner size, so the inner size is its column
      // count and the depth of its sums. The matrix before it, linear_0, is equally large but has
      // just 8 columns, so it is not the one refused.
      EXPECT_NE(std::string(e.what()).find("encoder/layer_0/ffn/linear_1/weight has 131072 columns, more than the 131071"),
                std::string::npos)
          << e.what();
    }
  }
}

// Revision 2 stored no head count: TransformerBig has 16 heads, others 8.
TEST(Model, OldRevisionsTakeTheHeadCountFromTheArchitectureName) {
  TempDir dir;
  auto o = random_options();
  // The width must divide by both head counts under test: 32 / 16 = 2 and 32 / 8 = 4.
  o.depth = 32;
  o.layout = Layout::ct2_1_2;
  nmt::testing::write_random_transformer(dir.path(), o);
  // Read once, before the loop writes over the same path; both passes rebuild from these
  // variables, leaving num_heads out.
  const auto file = nmt::read_model_file((dir.path() / "model.bin").string());
  for (const char* architecture : {"TransformerBig", "TransformerBase"}) {
    // Binary version 3 with revision 2. The architecture name differs between the passes while the
    // weights are the same, so a different head count can come from the name alone.
    nmt::testing::ModelWriter w(3, architecture, 2);
    for (const auto& [name, var] : file.variables)
      if (name != "num_heads")
        w.add_raw(name, std::vector<std::uint32_t>(var->shape.begin(), var->shape.end()), var->dtype, var->bytes);
    for (const auto& [alias, target] : file.aliases) w.add_alias(alias, target);
    w.write(dir.path() / "model.bin");
    const auto model = nmt::load_model(dir.str());
    EXPECT_EQ(model->encoder.num_heads, std::string(architecture) == "TransformerBig" ? 16 : 8);
    EXPECT_EQ(model->decoder.num_heads, model->encoder.num_heads);
  }
}

TEST(Model, ReadsVocabulariesAsTheFolderHoldsThem) {
  TempDir dir;
  nmt::testing::write_random_transformer(dir.path(), random_options());
  auto model = nmt::load_model(dir.str());
  // One shared file must give one vocabulary object for both sides, not two equal ones.
  EXPECT_EQ(model->source_vocabulary.get(), model->target_vocabulary.get());
  // The writer appends "<unk>" behind the given tokens, so it has the highest id and the ids of
  // the others do not move.
  EXPECT_EQ(model->source_vocabulary->token(model->source_vocabulary->size() - 1), "<unk>");

  // JSON comes before text; separate vocabularies; carriage returns ending every line.
  auto tokens = kVocabulary;
  // Brings the list to the model's 12 rows; a list of another size could be refused for its length
  // and would hide what this step checks.
  tokens.push_back("<unk>");
  std::string json = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) json += (i ? ",\"" : "\"") + tokens[i] + "\"";
  nmt::testing::write_text(dir.path() / "shared_vocabulary.json", json + "]");
  // Would give a one-token vocabulary if it were chosen, which cannot match 12 embeddings. A
  // successful load with the right id for "h" therefore shows that the JSON file won.
  nmt::testing::write_text(dir.path() / "shared_vocabulary.txt", "garbage\n");
  model = nmt::load_model(dir.str());
  EXPECT_EQ(model->target_vocabulary->id("h"), 10u);

  // Both shared files go, so that the separate ones written next are all the folder offers.
  std::filesystem::remove(dir.path() / "shared_vocabulary.json");
  std::filesystem::remove(dir.path() / "shared_vocabulary.txt");
  std::string crlf;
  // These lists leave out "<unk>", 11 lines for 12 rows, and the load is still expected to succeed
  // with a working unknown id.
  for (const auto& t : kVocabulary) crlf += t + "\r\n";
  nmt::testing::write_text(dir.path() / "source_vocabulary.txt", crlf);
  nmt::testing::write_vocabulary(dir.path() / "target_vocabulary.txt", kVocabulary);
  model = nmt::load_model(dir.str());
  EXPECT_NE(model->source_vocabulary.get(), model->target_vocabulary.get());
  // A carriage return left on the token would make the entry "b\r", and this lookup would give the
  // unknown id instead of 4.
  EXPECT_EQ(model->source_vocabulary->id("b"), 4u);
  EXPECT_EQ(model->source_vocabulary->id("zzz"), model->source_vocabulary->unk_id());
}

// config.json and the JSON vocabularies nest at most kMaxJsonDepth arrays and objects and hold no NUL byte.
TEST(Model, JsonFilesAreReadWithinBounds) {
  // Opens and closes the given number of arrays with nothing inside, so the text is valid JSON
  // however deep it is.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Left open after "x": on purpose; each case adds a value and the closing brace. The tokens in
  // front are what a usable config needs, so the case meant to load is not refused for another
  // reason.
  const std::string config = R"({"unk_token":"<unk>","bos_token":"<s>","eos_token":"</s>","decoder_start_token":"<s>","x":)";
  struct Case {
    const char* what;
    const char* file;
    std::string content;
    std::string error;  // empty: loads
  };
  // The config object is itself one level. With the limit of 256, 255 arrays inside it reach the
  // limit and load, while 256 make 257 levels and are refused. The NUL case gives its length, 4,
  // since a plain literal would end at the NUL; the vocabulary case has no enclosing object and so
  // needs 257 arrays.
  const std::vector<Case> cases = {
      {"config.json nested to the limit", "config.json", config + nested(nmt::kMaxJsonDepth - 1) + "}", ""},
      {"config.json nested one past", "config.json", config + nested(nmt::kMaxJsonDepth) + "}",
       "config.json is not valid JSON: nesting deeper than 256 levels"},
      {"config.json nested far past", "config.json", config + nested(100'000) + "}",
       "config.json is not valid JSON: nesting deeper than 256 levels"},
      {"config.json with a NUL after the object", "config.json", config + std::string("0}\0x", 4),
       "config.json is not valid JSON: it holds a NUL byte"},
      {"vocabulary nested one past", "shared_vocabulary.json", nested(nmt::kMaxJsonDepth + 1),
       "the vocabulary is not valid JSON: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    nmt::testing::write_random_transformer(dir.path(), random_options());
    nmt::testing::write_text(dir.path() / c.file, c.content);
    try {
      nmt::load_model(dir.str());
      // Reached after a successful load, which is right only for the case with an empty error; for
      // the others this reports the missing refusal.
      EXPECT_EQ(c.error, "") << c.what << ": loaded";
    } catch (const nmt::Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
  }
}

// A JSON vocabulary is read item by item: what is not a list of strings is refused with
// what it holds instead, after the file has been found valid JSON.
TEST(Model, AJsonVocabularyIsAListOfStrings) {
  struct Case {
    std::string content;
    std::string error;  // the start of the message
  };
  // The first item that is not a string decides the message: with both a list and a null, the list
  // is named. The last case has a bad item and also text after the list, and must be reported as
  // invalid JSON, which shows that syntax is checked before the items.
  const std::vector<Case> cases = {
      {R"({"<s>": 1})", "the vocabulary is not a JSON list of strings: it is an object"},
      {R"("<s>")", "the vocabulary is not a JSON list of strings: it is a string"},
      {R"(["<s>", 1, "</s>"])", "the vocabulary is not a JSON list of strings: an item is a number"},
      {R"(["<s>", ["</s>"], null])", "the vocabulary is not a JSON list of strings: an item is a list"},
      {R"(["<s>", {}] x)", "the vocabulary is not valid JSON: [json.exception.parse_error.101] parse error"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    nmt::testing::write_random_transformer(dir.path(), random_options());
    nmt::testing::write_text(dir.path() / "shared_vocabulary.json", c.content);
    try {
      nmt::load_model(dir.str());
      ADD_FAILURE() << c.content << ": loaded";
    } catch (const nmt::Error& e) {
      // Only the start is compared, because for the syntax error the JSON library adds its own
      // position and details.
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << c.content << ": " << e.what();
    }
  }
}

// Writes the model.bin of `dir` again under `architecture` and `revision`, without the
// variable `drop`, with what `extra` adds.
void rewrite_model(const std::filesystem::path& dir, std::function<void(nmt::testing::ModelWriter&)> extra,
                   std::string architecture = "TransformerSpec", std::uint32_t revision = 7, std::string drop = "") {
  // Parsed before the write at the end replaces the same path. The default `drop` is empty and
  // matches no variable, so by default all are kept.
  auto file = nmt::read_model_file((dir / "model.bin").string());
  nmt::testing::ModelWriter w(file.binary_version, architecture, revision);
  for (const auto& [name, var] : file.variables)
    if (name != drop) w.add_raw(name, std::vector<std::uint32_t>(var->shape.begin(), var->shape.end()), var->dtype, var->bytes);
  // Aliases are carried over unchanged, also when their target is the dropped variable, so a
  // caller should drop names that nothing points to.
  for (const auto& [alias, target] : file.aliases) w.add_alias(alias, target);
  // Runs after the stored variables are added, so its entries come last. The writer does not look
  // for repeated names: to replace a variable, name it in `drop` too, or the file will hold it
  // twice.
  extra(w);
  w.write(dir / "model.bin");
}

// Each case damages a good model folder and expects a failure naming the problem.
TEST(Model, RefusesWhatItCannotRunWithAClearText) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
    const char* message;
  };
  // The cases run from the folder and its files to single variables. Switches such as
  // decoder/alibi are already stored as 0, so those cases drop the old value while adding a 1;
  // otherwise the file would be refused as damaged for the repeated name, as the "repeated
  // variable" case intends.
  const std::vector<Case> cases = {
      {"no folder", [](const auto& d) { std::filesystem::remove_all(d); }, "does not exist"},
      {"no model.bin", [](const auto& d) { std::filesystem::remove(d / "model.bin"); }, "has no model.bin"},
      {"other architecture", [&](const auto& d) { rewrite_model(d, [](auto&) {}, "WhisperSpec"); },
       "unsupported model: architecture \"WhisperSpec\""},
      {"newer revision", [&](const auto& d) { rewrite_model(d, [](auto&) {}, "TransformerSpec", 8); },
       "unsupported model: architecture revision 8"},
      {"relative positions", [&](const auto& d) {
         // The data must fill the shape, 3 × 16 = 48 values, so that the refusal is about the
         // variable's meaning and not about a size that does not fit.
         rewrite_model(d, [](auto& w) { w.add("encoder/layer_0/self_attention/relative_position_keys", {3, 16}, std::vector<float>(48)); });
       }, "unsupported model"},
      {"repeated variable", [&](const auto& d) { rewrite_model(d, [](auto& w) { w.add_scalar_i8("decoder/pre_norm", 0); }); },
       "damaged"},
      {"no target vocabulary", [](const auto& d) { std::filesystem::remove(d / "shared_vocabulary.json"); }, "no target vocabulary"},
      {"vocabulary size", [](const auto& d) { nmt::testing::write_text(d / "shared_vocabulary.json", R"(["<s>", "</s>"])"); },
       "tokens but the model"},
      {"relative positions on", [&](const auto& d) { rewrite_model(d, [](auto& w) { w.add_scalar_i8("with_relative_position", 1); }); },
       "with_relative_position is set (relative position representations"},
      {"ALiBi on", [&](const auto& d) {
         rewrite_model(d, [](auto& w) { w.add_scalar_i8("decoder/alibi", 1); }, "TransformerSpec", 7, "decoder/alibi");
       }, "decoder/alibi is set (attention with linear biases"},
      {"multi-query attention on", [&](const auto& d) {
         rewrite_model(d, [](auto& w) { w.add_scalar_i8("encoder/multi_query_attention", 1); }, "TransformerSpec", 7,
                 "encoder/multi_query_attention");
       }, "encoder/multi_query_attention is set"},
      {"multi-query attention in config.json", [](const auto& d) {
         // Leaves the flag in model.bin at 0, so this shows that the setting in config.json is
         // enough for a refusal.
         nmt::testing::write_text(d / "config.json", R"({"unk_token":"<unk>","bos_token":"<s>","eos_token":"</s>",)"
                                                     R"("decoder_start_token":"<s>","multi_query_attention":true})");
       }, "multi-query attention is not supported"},
      {"one key/value head", [&](const auto& d) {
         // ModelWriter has no helper for a 32-bit integer, so the four bytes are given lowest
         // first: 1, 0, 0, 0 is the number 1, which differs from the model's two heads.
         rewrite_model(d, [](auto& w) { w.add_raw("decoder/layer_1/self_attention/num_heads_kv", {}, nmt::DType::i32, {std::byte{1}, {}, {}, {}}); });
       }, "num_heads_kv differs"},
      {"source features", [&](const auto& d) {
         rewrite_model(d, [](auto& w) { w.add("encoder/embeddings_1/weight", {4, 16}, std::vector<float>(64)); });
       }, "several source features"},
      {"gated feed-forward", [&](const auto& d) {
         rewrite_model(d, [](auto& w) { w.add("encoder/layer_0/ffn/linear_0_noact/weight", {32, 16}, std::vector<float>(512)); });
       }, "gated feed-forward layers"},
      {"sliding window", [&](const auto& d) {
         rewrite_model(d, [](auto& w) { w.add_raw("decoder/sliding_window", {}, nmt::DType::i32, {std::byte{64}, {}, {}, {}}); });
       }, "decoder/sliding_window is set"},
      {"no config", [](const auto& d) { std::filesystem::remove(d / "config.json"); }, "config.json is missing"},
      {"config not JSON", [](const auto& d) { nmt::testing::write_text(d / "config.json", "{"); }, "config.json is not valid JSON"},
      {"no start token", [](const auto& d) {
         nmt::testing::write_text(d / "config.json", R"({"unk_token":"<unk>","bos_token":"<s>","eos_token":"</s>","decoder_start_token":null})");
       }, "no decoder start token"},
      {"damaged model.bin", [](const auto& d) { std::filesystem::resize_file(d / "model.bin", 100); }, "truncated"},
      {"a folder in place of model.bin", [](const auto& d) {
         // The path still exists afterwards but is a folder. It must be reported like a missing
         // model.bin, not as a file that cannot be read.
         std::filesystem::remove(d / "model.bin");
         std::filesystem::create_directory(d / "model.bin");
       }, "has no model.bin"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The model sits one level below the temporary folder, so the "no folder" case can delete it
    // whole while the outer folder stays in place.
    const auto model = dir.path() / "model";
    nmt::testing::write_random_transformer(model, random_options());
    c.damage(model);
    try {
      // Goes through the Translator's constructor rather than load_model, so the message is
      // checked as a user of the library would meet it.
      nmt::Translator translator(model.string());
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const nmt::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// Counts and sizes are read as floats and checked as such: a value no integer holds is
// refused with the value as the file holds it, before any conversion to an integer.
TEST(Model, CountsThatAreNotWholeNumbersAreRefusedWithTheirValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* variable;  // stored as a float32 scalar in place of the writer's
    float value;
    std::string error;  // empty: loads
  };
  // 1e20 is a whole number, so it passes the first check and is refused by the range check, with
  // its value as a float; converting it to an int first would be undefined in C++. The value 32 is
  // whole and small, but too many heads for width 16. The first case shows that a float32 2 in
  // place of the int16 is accepted.
  const std::vector<Case> cases = {
      {"encoder/num_heads", 2.f, ""},
      {"encoder/num_heads", nan, "unsupported model: num_heads is nan, not a whole number"},
      {"decoder/num_heads", inf, "unsupported model: num_heads is inf, not a whole number"},
      {"decoder/num_heads", -inf, "unsupported model: num_heads is -inf, not a whole number"},
      {"encoder/num_heads", 2.5f, "unsupported model: num_heads is 2.5, not a whole number"},
      {"encoder/num_heads", 1e20f, "unsupported model: 1e+20 attention heads for width 16"},
      {"decoder/num_heads", -1e20f, "unsupported model: -1e+20 attention heads for width 16"},
      {"encoder/num_heads", 32.f, "unsupported model: 32 attention heads for width 16"},
      {"decoder/layer_0/attention/num_heads_kv", nan,
       "unsupported model: decoder/layer_0/attention/num_heads_kv is nan, not a whole number"},
      {"encoder/layer_1/self_attention/head_dim", inf,
       "unsupported model: encoder/layer_1/self_attention/head_dim is inf, not a whole number"},
      {"decoder/activation", nan, "unsupported model: activation is nan, not a whole number"},
      {"encoder/activation", 1e20f, "unsupported model: activation type 1e+20"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.variable) + " = " + std::to_string(c.value);
    TempDir dir;
    nmt::testing::write_random_transformer(dir.path(), random_options());
    // Dropping the name first avoids a repeated variable. For num_heads_kv and head_dim, which the
    // writer does not store, there is nothing to drop and the value is simply added.
    rewrite_model(dir.path(), [&](auto& w) { w.add_scalar_f32(c.variable, c.value); }, "TransformerSpec", 7, c.variable);
    try {
      const auto model = nmt::load_model(dir.str());
      EXPECT_EQ(c.error, "") << what << ": loaded";
      EXPECT_EQ(model->encoder.num_heads, 2) << what;
    } catch (const nmt::Error& e) {
      EXPECT_EQ(e.what(), c.error) << what;
    }
  }
}

// The data segment of this process (heap and private mappings) may grow by at most `budget`
// bytes while the object lives: past it, allocations fail.
class DataBudget {
 public:
  // The limit is what the process uses now plus the budget. With 100,000 kB in use and 96 MiB
  // allowed, it is 102,400,000 + 100,663,296 = 203,063,296 bytes. Memory taken before the
  // construction is thus not charged to the budget.
  explicit DataBudget(std::size_t budget) {
    ::getrlimit(RLIMIT_DATA, &saved_);
    std::ifstream status("/proc/self/status");
    std::size_t data_kb = 0;
    // Takes the number behind "VmData:", which the kernel gives in kB; stoul skips the blanks
    // before it and stops at the unit. Where there is no such line, data_kb stays 0 and no limit
    // is set.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmData:", 0) == 0) data_kb = std::stoul(line.substr(7));
    rlimit limited = saved_;
    // Lowers the soft limit only. The hard limit keeps its value, because a process without
    // privileges could not raise it again in the destructor.
    limited.rlim_cur = data_kb * 1024 + budget;
    // False if the usage is unknown, if the wanted limit lies above the hard one, or if the system
    // refuses it; the test then skips instead of passing without a limit.
    applied_ = data_kb > 0 && (saved_.rlim_max == RLIM_INFINITY || limited.rlim_cur <= saved_.rlim_max) &&
               ::setrlimit(RLIMIT_DATA, &limited) == 0;
  }
  // Also runs when no limit was applied, and then sets the values that are already in force.
  ~DataBudget() { ::setrlimit(RLIMIT_DATA, &saved_); }
  // A copy would put the old limit back when it is destroyed, while the first object is still
  // meant to hold it.
  DataBudget(const DataBudget&) = delete;
  DataBudget& operator=(const DataBudget&) = delete;
  bool applied() const { return applied_; }

 private:
  rlimit saved_{};
  bool applied_ = false;
};

// A vocabulary far longer than the model's table of embeddings is refused before its tokens
// are kept: its file fits the memory budget, its tokens as strings and map entries would not.
TEST(Model, AVocabularyLongerThanTheEmbeddingsIsRefusedWithinTheMemoryOfItsFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own";
#endif
  constexpr std::size_t kTokens = 1'000'000;
  std::string text, json = "[";
  text.reserve(kTokens * 41);
  json.reserve(kTokens * 43);
  // Counting from 1,000,000 to 1,999,999 keeps the number at seven digits, so the tokens are
  // distinct and equally long. At 42 bytes they exceed the small buffers of the common standard
  // libraries, so each kept token would cost a heap allocation.
  for (std::size_t i = 0; i < kTokens; ++i) {
    const std::string token = "a-token-that-no-short-string-holds-" + std::to_string(1'000'000 + i);  // 42 bytes
    text += token + "\n";
    json += (i ? ",\"" : "\"") + token + "\"";
  }
  json += "]";
  struct Case {
    const char* what;
    std::vector<std::string> remove;
    // A null content stands for the folder's own shared_vocabulary.json, stored under the new
    // name.
    std::vector<std::pair<const char*, const std::string*>> files;
    std::string error;
  };
  // In the last case the source side gets the good list of 12 tokens, so it is the target side
  // that must be counted and refused.
  const std::vector<Case> cases = {
      {"shared JSON", {}, {{"shared_vocabulary.json", &json}},
       "the source vocabulary has 1000000 tokens but the model embeds 12"},
      {"shared text", {"shared_vocabulary.json"}, {{"shared_vocabulary.txt", &text}},
       "the source vocabulary has 1000000 tokens but the model embeds 12"},
      {"separate target text", {"shared_vocabulary.json"},
       {{"source_vocabulary.json", nullptr}, {"target_vocabulary.txt", &text}},
       "the target vocabulary has 1000000 tokens but the model predicts 12"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    nmt::testing::write_random_transformer(dir.path(), random_options());
    // Read before the removals below, which may delete this file; the last case still needs its
    // content for the source side.
    const auto shared = nmt::read_regular_file((dir.path() / "shared_vocabulary.json").string());
    for (const auto& [name, content] : c.files) nmt::testing::write_text(dir.path() / name, content ? *content : shared);
    for (const auto& name : c.remove) std::filesystem::remove(dir.path() / name);
    // The file takes about 42 MB, its tokens over 200 MB.
    DataBudget budget(96 << 20);
    // Skips the whole test, not just this case, since the other cases could not be limited either.
    if (!budget.applied()) GTEST_SKIP() << "the data segment cannot be limited here";
    try {
      nmt::load_model(dir.str());
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const nmt::Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    } catch (const std::bad_alloc&) {
      // The limit turns excess memory use into bad_alloc, so this is what a loader that stores the
      // tokens before counting them would run into.
      ADD_FAILURE() << c.what << ": ran out of memory before the refusal";
    }
  }
}

}  // namespace

// A model whose weights hold NaN or infinity (a damaged file, found by fuzzing) quantizes to
// defined codes: NaN and infinity take the lowest code, and a finite row is not disturbed.
TEST(Kernels, NonFiniteValuesQuantizeToDefinedCodes) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Three rows of four: one with a NaN, one with both infinities and one that is finite. Rows are
  // scaled separately, so the last shows whether bad values elsewhere affect it.
  const float x[12] = {nan, 1.f, -2.f, 0.5f, inf, 1.f, -inf, 0.f, 1.f, -2.f, 0.5f, 0.f};
  std::int8_t weights[12], activations[12];
  float weight_scales[3], activation_scales[3];
  nmt::kernels::quantize_weight_rows(x, 3, 4, true, weights, weight_scales);
  nmt::kernels::quantize_rows(x, 3, 4, true, activations, activation_scales);
  // Weights and activations go through different functions, and the same codes are expected from
  // both.
  for (const std::int8_t* q : {weights, activations}) {
    // -128 cannot come from a finite row scaled by its largest magnitude, whose codes run from
    // -127 to 127.
    EXPECT_EQ(q[0], -128);
    EXPECT_EQ(q[4], -128);
    EXPECT_EQ(q[6], -128);
    EXPECT_EQ(q[8], 64);  // 1 × 127/2 = 63.5, rounded half to even
    // The largest magnitude, 2, sets the scale 63.5 and lands on -127. For the next value, 0.5 ×
    // 63.5 = 31.75 rounds to 32.
    EXPECT_EQ(q[9], -127);
    EXPECT_EQ(q[10], 32);
    EXPECT_EQ(q[11], 0);
  }
}
