/*
 * Follows a text through `translate_with_pack`: which packs are called, what each batch holds, and
 * how results or failures come back. The fixture places packs straight into the cache's
 * `open_packs`, with real sentencepiece tokenizers but a fake translator, so no model runs. The
 * fake marks its output with its target language and logs its calls in a list shared by the
 * fixture's packs. The expected texts thus show the route and its order, while the log shows the
 * batches and options.
 */
#include "translate/translation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "translate/pack_fixture.hpp"

namespace quorvel {
namespace {

using testing::pack_materials;
using testing::TempDir;

// Holds copies, so a test can inspect the batch and options after the call has returned.
struct BatchCall {
    std::string key;
    PieceBatch batch;
    nmt::TranslationOptions options;
};
using CallLog = std::vector<BatchCall>;

// "Translates" into `to` by putting the piece "<2to>" in front of each
// sentence's pieces, and records every batch call; or answers what it is told.
class FakeTranslator final : public PackTranslator {
public:
    FakeTranslator(std::string key, std::string to, std::shared_ptr<CallLog> log)
        : key_(std::move(key)), to_(std::move(to)), log_(std::move(log)) {}

    Result<std::vector<nmt::TranslationResult>> translate_batch(const PieceBatch& batch,
                                                                const nmt::TranslationOptions& options) override {
        // Logged before the answer is chosen, so a call that is told to fail is recorded as well.
        log_->push_back({key_, batch, options});
        if (answer) return *answer;
        std::vector<nmt::TranslationResult> results;
        for (const auto& pieces : batch) {
            // A second hop puts its own piece before that of the first, so "<2fr> <2en> Hallo."
            // reads from the last hop back to the first.
            std::vector<std::string> hypothesis{"<2" + to_ + ">"};
            hypothesis.insert(hypothesis.end(), pieces.begin(), pieces.end());
            results.push_back({{hypothesis}, {}});
        }
        return results;
    }

    // While this is unset the fake translates; once set, it is returned for any batch, whatever
    // its size, and may be a failure.
    std::optional<Result<std::vector<nmt::TranslationResult>>> answer;

private:
    std::string key_, to_;
    std::shared_ptr<CallLog> log_;
};

std::unique_ptr<sentencepiece::SentencePieceProcessor> tokenizer() {
    auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(processor->Load(pack_materials().shared.string()).ok());
    return processor;
}

class Translating : public ::testing::Test {
protected:
    // Puts a pack with a fake translator into the cache; the packs folder itself stays empty.
    FakeTranslator& add_pack(const std::string& from, const std::string& to,
                             std::optional<std::string> prefix = std::nullopt) {
        auto translator = std::make_unique<FakeTranslator>(from + "_" + to, to, log);
        // Taken before the pointer is moved into the pack. The move does not relocate the
        // translator itself, so the reference stays good for as long as the cache keeps the pack.
        FakeTranslator& fake = *translator;
        LoadedPack pack;
        pack.key = from + "_" + to;
        pack.translator = std::move(translator);
        pack.prefix = std::move(prefix);
        pack.source_tokenizer = tokenizer();
        pack.target_tokenizer = tokenizer();
        cache.open_packs.push_back(std::move(pack));
        return fake;
    }
    std::vector<std::string> called_keys() const {
        std::vector<std::string> keys;
        for (const auto& call : *log) keys.push_back(call.key);
        return keys;
    }

    // Must stay above `cache`, which is initialized from its path.
    TempDir packs;
    PackCache cache{packs.path()};
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

struct RouteCase {
    const char* name;
    std::string text, from, to;
    std::vector<std::string> installed;  // pack keys
    std::string result;                  // or the failure's text
    std::vector<std::string> calls;      // the packs called, one batch each
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Route : public Translating, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Route, UsesOneBatchPerHop) {
    const RouteCase& c = GetParam();
    // Splits "de_en" into "de" and "en" by position, so the source code in a key must have two
    // letters.
    for (const std::string& key : c.installed) add_pack(key.substr(0, 2), key.substr(3));
    auto translated = translate_with_pack(cache, c.text, c.from, c.to);
    // One string stands for both outcomes: the translation on success, the error's text otherwise.
    EXPECT_EQ(translated ? *translated : translated.error().text(), c.result);
    EXPECT_EQ(called_keys(), c.calls);
    // Every case that reaches a pack has two sentences, so both must arrive in a single batch. A
    // new case that calls a pack needs two sentences too.
    for (const auto& call : *log) EXPECT_EQ(call.batch.size(), 2u) << call.key;
}

// No pack joins German and French directly, so that pair has to go through English.
const std::vector<std::string> kAll = {"de_en", "en_de", "fr_en", "en_fr"};

// With only "de_en" installed, the failure names the second pack although the first has already
// been called: the missing pack is not reported before the first hop runs. For "xx" to "ar" both
// hops lack a pack, and the failure names the first. Blank text succeeds with an empty result even
// though nothing is installed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Route,
    ::testing::Values(
        RouteCase{"same code re-joins without a pack", "  Hallo.   Welt  ", "de", "de", {}, "Hallo. Welt", {}},
        RouteCase{"into English", "Hallo. Welt", "de", "en", kAll, "<2en> Hallo. <2en> Welt", {"de_en"}},
        RouteCase{"out of English", "Hello. World", "en", "de", kAll, "<2de> Hello. <2de> World", {"en_de"}},
        RouteCase{"through English", "Hallo. Welt", "de", "fr", kAll, "<2fr> <2en> Hallo. <2fr> <2en> Welt",
                  {"de_en", "en_fr"}},
        RouteCase{"second pack missing after the first was used", "Hallo. Welt", "de", "fr", {"de_en"},
                  "the en\u2192fr language pack is not installed", {"de_en"}},
        RouteCase{"first pack missing", "Hallo. Welt", "de", "fr", {"en_fr"},
                  "the de\u2192en language pack is not installed", {}},
        RouteCase{"codes outside the table", "Hallo. Welt", "xx", "ar", kAll,
                  "the xx\u2192en language pack is not installed", {}},
        RouteCase{"blank text touches no pack", " \n\u3000 ", "de", "fr", {}, "", {}}));

TEST_F(Translating, ASecondHopFailureLeavesTheFirstPackOpen) {
    add_pack("de", "en");
    // Fails at the second hop, as there is no "en_fr" pack; the pack of the first must still be in
    // the cache afterwards.
    ASSERT_FALSE(translate_with_pack(cache, "Hallo.", "de", "fr"));
    ASSERT_EQ(cache.open_packs.size(), 1u);
    EXPECT_EQ(cache.open_packs.front().key, "de_en");
}

TEST_F(Translating, PutsThePrefixPieceBeforeEverySentence) {
    add_pack("de", "en", "<2de>");
    auto translated = translate_with_pack(cache, "Hallo Welt. Wie geht es dir?", "de", "en");
    ASSERT_TRUE(translated) << translated.error().text();
    ASSERT_EQ(log->size(), 1u);
    const PieceBatch& batch = log->front().batch;
    ASSERT_EQ(batch.size(), 2u);
    // Encodes each sentence by itself, so the expected batch has the prefix as one separate piece
    // before the unchanged encoding, not as text encoded along with the sentence.
    auto encoder = tokenizer();
    for (std::size_t i = 0; i < 2; ++i) {
        std::vector<std::string> expected{"<2de>"};
        std::vector<std::string> encoded;
        ASSERT_TRUE(encoder->Encode(i == 0 ? "Hallo Welt." : "Wie geht es dir?", &encoded).ok());
        expected.insert(expected.end(), encoded.begin(), encoded.end());
        EXPECT_EQ(batch[i], expected) << i;
    }
    // The fake copies its input, so the prefix shows up in the result. Neither "<2en>" nor "<2de>"
    // carries a word marker here, so they touch; the space comes from the marker that starts the
    // encoded sentence.
    EXPECT_EQ(*translated, "<2en><2de> Hallo Welt. <2en><2de> Wie geht es dir?");
}

TEST_F(Translating, UsesTheFixedDecodingOptions) {
    add_pack("de", "en");
    ASSERT_TRUE(translate_with_pack(cache, "Hallo.", "de", "en"));
    // These values are fixed by the code under test and not by the caller, so changing one there
    // means changing it here.
    const nmt::TranslationOptions& o = log->front().options;
    EXPECT_EQ(o.beam_size, 4u);
    EXPECT_EQ(o.patience, 1.0f);
    EXPECT_EQ(o.length_penalty, 1.0f);
    EXPECT_EQ(o.coverage_penalty, 0.0f);
    EXPECT_EQ(o.repetition_penalty, 1.0f);
    EXPECT_EQ(o.no_repeat_ngram_size, 0u);
    EXPECT_FALSE(o.disable_unk);
    EXPECT_EQ(o.max_input_length, 1024u);
    EXPECT_EQ(o.max_decoding_length, 256u);
    EXPECT_EQ(o.min_decoding_length, 1u);
    EXPECT_EQ(o.num_hypotheses, 1u);
    EXPECT_FALSE(o.return_scores);
}

struct AnswerCase {
    const char* name;
    Result<std::vector<nmt::TranslationResult>> answer;
    std::string result;  // or the failure's text
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class RuntimeAnswer : public Translating, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RuntimeAnswer, IsDecodedOrFails) {
    // The answer is set through the returned reference, after the pack has gone into the cache.
    add_pack("de", "en").answer = GetParam().answer;
    // Three sentences, so the translator has to return three results, each with at least one
    // hypothesis.
    auto translated = translate_with_pack(cache, "A. B. C", "de", "en");
    EXPECT_EQ(translated ? *translated : translated.error().text(), GetParam().result);
}

using Hyps = std::vector<std::vector<std::string>>;
// Two results for three sentences fail, and so does one result without a hypothesis among three. A
// hypothesis without pieces is valid: its sentence becomes empty but is still joined, so "a", ""
// and "c" give "a  c" with two spaces. Of several hypotheses the first is used, so "no" does not
// appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeAnswer,
    ::testing::Values(
        AnswerCase{"runtime failure", Error("unsupported option"), "unsupported option"},
        AnswerCase{"a result without hypothesis",
                   std::vector<nmt::TranslationResult>{{Hyps{{"\u2581x"}}, {}}, {Hyps{}, {}}, {Hyps{{"y"}}, {}}},
                   "no results are returned"},
        AnswerCase{"too few results", std::vector<nmt::TranslationResult>{{Hyps{{"x"}}, {}}, {Hyps{{"y"}}, {}}},
                   "no results are returned"},
        AnswerCase{"first hypothesis only, tidied",
                   std::vector<nmt::TranslationResult>{{Hyps{{"\u2581x", "\u2581", "\u2581y"}, {"no"}}, {}},
                                                       {Hyps{{"\u2581\u2581z"}}, {}},
                                                       {Hyps{{"\u2581w", "."}}, {}}},
                   "x y z w."},
        AnswerCase{"a sentence that decodes to nothing",
                   std::vector<nmt::TranslationResult>{{Hyps{{"a"}}, {}}, {Hyps{{}}, {}}, {Hyps{{"c"}}, {}}},
                   "a  c"}));

}  // namespace
}  // namespace quorvel
