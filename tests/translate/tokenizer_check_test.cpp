/*
 * Tests `check_tokenizer` from both sides of its limits. Models it must pass are mostly also
 * loaded by the sentencepiece library, which encodes and decodes a text with them, so that the
 * check and the library are seen to agree. Models it must refuse are compared by the exact failure
 * text and are not given to the library here. Apart from the trained ones and a few raw byte
 * strings, the models start as a small valid `TokenizerFile` with one thing changed.
 */
#include "translate/tokenizer_check.hpp"

#include <sentencepiece_processor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "translate/pack_fixture.hpp"
#include "translate/tokenizer_file.hpp"

namespace quorvel {
namespace {

using testing::charsmap;
using testing::PieceType;
using testing::rule_charsmap;
using testing::TokenizerFile;
using testing::tokenizer_with_pieces;
using testing::trie_unit;
using testing::trie_value;

// A file that cannot be opened reads as an empty string, which then fails the check as a model
// without pieces.
std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A small model with `change` applied.
std::string small_model(const std::function<void(TokenizerFile&)>& change) {
    // The three special pieces and these 30 take the indexes 0 to 32, so a piece that `change`
    // appends is number 33, as the failure texts below expect.
    TokenizerFile file = tokenizer_with_pieces(30);
    change(file);
    return file.bytes();
}

// The table's bytes go into the model unchecked, so they may be damaged in any way.
std::string with_table(std::string table) {
    return small_model([&](TokenizerFile& f) { f.charsmap = table; });
}

// `count` user-defined pieces that begin one another: "<", "<<", ...
std::string nested_symbols(std::size_t count) {
    return small_model([&](TokenizerFile& f) {
        // A text of `count` or more "<" matches all of these pieces at its first position, which
        // is what the limit counts.
        for (std::size_t n = 1; n <= count; ++n) f.pieces.push_back({std::string(n, '<'), 0.f, PieceType::user_defined});
    });
}

// The library encodes with a model the check passes, and decodes what it made.
void expect_library_uses(const std::string& model, const std::string& text, const std::string& wanted_piece = "") {
    sentencepiece::SentencePieceProcessor processor;
    // A failed ASSERT leaves just this helper; the calling test carries on with its next step.
    ASSERT_TRUE(processor.LoadFromSerializedProto(model).ok());
    std::vector<std::string> pieces;
    ASSERT_TRUE(processor.Encode(text, &pieces).ok());
    // An empty `wanted_piece` means that it is enough for the text to encode.
    if (!wanted_piece.empty()) {
        EXPECT_NE(std::find(pieces.begin(), pieces.end(), wanted_piece), pieces.end()) << "no piece " << wanted_piece;
    }
    // Decoding is the step that uses the denormalizer's table, so a model carrying one is tried
    // out here and not by encoding.
    std::string decoded;
    EXPECT_TRUE(processor.Decode(pieces, &decoded).ok());
}

TEST(TokenizerCheck, PassesTrainedModelsAndTheLimitsTheLibraryKeeps) {
    // Trained by the library (with its default normalization table).
    for (const auto& trained : {testing::pack_materials().shared, testing::pack_materials().source}) {
        const std::string model = read_file(trained);
        EXPECT_TRUE(check_tokenizer(model)) << check_tokenizer(model).error().text();
        // Full-width letters, a circled digit and a ligature are characters the default table
        // rewrites, so its rules are really looked up.
        expect_library_uses(model, "Ｈａｌｌｏ Welt. ①ﬁ");
    }

    struct Case {
        const char* name;
        std::string model;
        std::string text;   // encoded by the library
        std::string piece;  // among its pieces
    };
    // Exactly at the limit; the refused cases hold the same piece with one byte more.
    const std::string longest(kMaxPieceBytes, 'q');
    // The limits are met exactly and the texts run past them: 40 "a" against 32 nested rules, 70
    // "<" against 64 nested pieces, where the longest piece must win. In "xax" there is no "y", so
    // finding that piece proves that the rule was applied.
    const Case cases[] = {
        {"a rule", with_table(rule_charsmap("x", "y")), "xax", "y"},
        {"as many rules along one input as the library takes",
         with_table(rule_charsmap(std::string(kMaxRulesAlongInput, 'a'), "b", true)), std::string(40, 'a'), ""},
        {"the same in the decoding table",
         small_model([](TokenizerFile& f) { f.denormalizer_charsmap = rule_charsmap("b", "c"); }), "abc", ""},
        {"as many user-defined pieces along one input as the library takes", nested_symbols(kMaxSymbolsAlongInput),
         std::string(70, '<'), std::string(kMaxSymbolsAlongInput, '<')},
        {"the longest piece", small_model([&](TokenizerFile& f) { f.pieces.push_back({longest, 0.f}); }), longest + "a",
         ""},
        {"BPE", small_model([](TokenizerFile& f) { f.model_type = 2; }), "abc", ""},
        {"words", small_model([](TokenizerFile& f) { f.model_type = 3; }), "abc", ""},
        {"characters", small_model([](TokenizerFile& f) { f.model_type = 4; }), "abc", ""},
    };
    for (const Case& c : cases) {
        // Names the case in failures reported from inside the helper as well.
        SCOPED_TRACE(c.name);
        Status checked = check_tokenizer(c.model);
        ASSERT_TRUE(checked) << checked.error().text();
        expect_library_uses(c.model, c.text, c.piece);
    }
    // Counted, not loaded: the library takes seconds for these.
    TokenizerFile most = tokenizer_with_pieces(kMaxTokenizerPieces - 3);
    EXPECT_TRUE(check_tokenizer(most.bytes()));
    // The three special pieces and the generated ones together make exactly the limit, 524,288,
    // which passes; this is the first piece beyond it.
    most.pieces.push_back({"one more", 0.f});
    EXPECT_EQ(check_tokenizer(most.bytes()).error().text(), "it has more than 524,288 pieces");
}

struct Refused {
    const char* name;
    std::string model;
    std::string failure;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class TokenizerRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(TokenizerRefused, SaysWhatIsWrong) {
    const Status checked = check_tokenizer(GetParam().model);
    // Ends the test when the model passes, as there is then no error to read below.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), GetParam().failure);
}

std::vector<Refused> refused_files() {
    // A trie whose child for "a" is itself (a unit no byte may reach has a label its byte does not match).
    std::vector<std::uint32_t> loop(512);
    // Byte c leads to the unit in its block whose low eight bits are c. Flipping the lowest bit
    // gives that unit a label other than c, so no byte matches it.
    for (std::uint32_t i = 0; i < loop.size(); ++i) loop[i] = trie_unit((i & 0xff) ^ 1, 0);
    // The root's children start at 0 ^ 256 = 256.
    loop[0] = trie_unit(0, 256);
    // The unit for "a" (97) is 256 + 97 = 353, and its offset is 353 ^ 256 = 97. Its children
    // therefore start at 353 ^ 97 = 256, and "a" leads to 353 again.
    loop[256 + 'a'] = trie_unit('a', (256 + 'a') ^ 256);
    // The rule "x" -> "y" (a trie of 3 blocks of 256 units, then "y\0"), changed.
    const std::string rule = rule_charsmap("x", "y");
    std::string cut = rule.substr(0, 4 + 4 * 513);  // the value's block ends after its first unit
    // 513 units are 2052 bytes, 0x0804, written little-endian. The size has to match the shortened
    // trie, or the check would stop at a trie larger than its table and not reach the cut block.
    cut.replace(0, 4, std::string("\x04\x08\x00\x00", 4));
    // Some numbers behind the failures: "g" is 0x67, whose low three bits are wire type 7, and
    // 0x0b is field 1 with wire type 3. Nine continuation bytes carry 63 bits, so the 2 in the
    // tenth would be bit 64. The bytes 1a 00 are a second, empty field 3, the normalizer. Unit 376
    // is 256 + 120, the place of "x". Dropping the table's last two bytes removes the string "y"
    // and its NUL; dropping one leaves "y" unterminated.
    return {
        {"empty", "", "it has no pieces"},
        {"text", "garbage", "a field has the unknown wire type 7"},
        {"a field cut short", std::string("\x0a\x05" "ab", 4), "a field runs past the end of its message"},
        {"a number past 64 bits", "\x08" + std::string(9, '\x80') + '\x02', "a number does not fit 64 bits"},
        {"field number 0", std::string("\x00\x00", 2), "a field has no valid number"},
        {"a group", "\x0b", "a field has the unknown wire type 3"},
        {"a piece that is a number", "\x08\x01", "a piece has the wrong wire type"},
        {"larger than the limit", std::string(kMaxTokenizerBytes + 1, '\0'), "it is larger than 16 MiB"},
        {"a piece of 256 KiB",
         small_model([](TokenizerFile& f) { f.pieces.push_back({std::string(256 * 1024, 'q'), 0.f}); }),
         "piece 33 is longer than 1,024 bytes (262,144)"},
        {"a piece one byte too long",
         small_model([](TokenizerFile& f) { f.pieces.push_back({std::string(kMaxPieceBytes + 1, 'q'), 0.f}); }),
         "piece 33 is longer than 1,024 bytes (1,025)"},
        {"an empty piece", small_model([](TokenizerFile& f) { f.pieces.push_back({"", 0.f}); }), "piece 33 is empty"},
        {"a NUL in a piece", small_model([](TokenizerFile& f) { f.pieces.push_back({std::string("a\0b", 3), 0.f}); }),
         "piece 33 holds a NUL byte"},
        {"an unknown piece type", small_model([](TokenizerFile& f) { f.pieces[4].type = PieceType{7}; }),
         "piece 4 has the unknown type 7"},
        {"an unknown model type", small_model([](TokenizerFile& f) { f.model_type = 5; }),
         "its training settings: the model type 5 is unknown"},
        {"a second normalizer", with_table(rule) + std::string("\x1a\x00", 2), "its normalizer appears twice"},
        {"too many user-defined pieces along one input", nested_symbols(kMaxSymbolsAlongInput + 1),
         "more than 64 of its user-defined pieces begin one another"},
        // The normalization table.
        {"a table of garbage", with_table(charsmap({trie_unit(0, 0x3fffff00)}, std::string("x\0", 2))),
         "its normalizer: its trie reaches past its end from unit 0"},
        {"the same for decoding",
         small_model([](TokenizerFile& f) { f.denormalizer_charsmap = charsmap({trie_unit(0, 0x3fffff00)}, ""); }),
         "its denormalizer: its trie reaches past its end from unit 0"},
        {"a table of 3 bytes", with_table("\x04\x00\x00"), "its normalizer: it is shorter than 4 bytes"},
        {"a trie larger than the table", with_table(std::string("\x08\x00\x00\x00\x00\x01\x00\x00", 8)),
         "its normalizer: its trie is larger than the table"},
        {"an empty trie", with_table(std::string("\x00\x00\x00\x00y\0", 6)),
         "its normalizer: its trie's size is not a positive multiple of 4"},
        {"a trie of 6 bytes", with_table(std::string("\x06\x00\x00\x00", 4) + std::string(6, '\0')),
         "its normalizer: its trie's size is not a positive multiple of 4"},
        {"a block cut off", with_table(cut), "its normalizer: its trie reaches past its end from unit 376"},
        {"a value past the strings", with_table(rule.substr(0, rule.size() - 2)),
         "its normalizer: the rule of unit 376 points past its strings"},
        {"a string without its end", with_table(rule.substr(0, rule.size() - 1)),
         "its normalizer: the string of unit 376 does not end inside the table"},
        {"a loop", with_table(charsmap(loop, "")), "its normalizer: its trie loops back to unit 353"},
        {"one rule more along one input than the library takes",
         with_table(rule_charsmap(std::string(kMaxRulesAlongInput + 1, 'a'), "b", true)),
         "its normalizer: more than 32 of its rules begin one input"},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, TokenizerRefused, ::testing::ValuesIn(refused_files()));

}  // namespace
}  // namespace quorvel
