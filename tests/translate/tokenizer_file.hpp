#pragma once
// Sentencepiece model files written field by field, so that a test can make
// the damaged ones a real trainer never writes: a piece of any length, a
// normalization table of any bytes, fields repeated or cut short.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// The piece types of a model file.
enum class PieceType : int { normal = 1, unknown = 2, control = 3, user_defined = 4, unused = 5, byte = 6 };

struct TokenizerPiece {
    std::string text;
    float score = 0.f;
    PieceType type = PieceType::normal;
};

struct TokenizerFile {
    std::vector<TokenizerPiece> pieces;
    int model_type = 1;  // 1 unigram, 2 BPE, 3 word, 4 char
    std::optional<std::string> charsmap;               // the normalization table
    std::optional<std::string> denormalizer_charsmap;  // the table of decoding, when there is one
    std::string bytes() const;
};

// "<unk>", "<s>", "</s>", then `count` distinct pieces: every letter a-z,
// then longer ones made of letters.
TokenizerFile tokenizer_with_pieces(std::size_t count);

// A normalization table: the trie's size, its units (little-endian) and the
// strings they point into.
std::string charsmap(const std::vector<std::uint32_t>& units, std::string_view strings);

// One unit of a table's trie, as the library reads it: a child's label and
// the offset to its children (an offset of 2^21 or more must be a multiple of
// 256), whether a value unit hangs below it; or a value unit.
std::uint32_t trie_unit(std::uint32_t label, std::uint32_t offset, bool has_leaf = false);
std::uint32_t trie_value(std::uint32_t value);

// A valid table whose rule makes the bytes `from` (1 to 255 of them, no NUL)
// `to`; with `every_prefix`, each of its beginnings ("a", "aa", ... for "aaa")
// is a rule of its own too, all making `to`.
std::string rule_charsmap(std::string_view from, std::string_view to, bool every_prefix = false);

// The normalization table of a model file, and the file with another table in
// its place (nullopt: none).
std::optional<std::string> charsmap_of(std::string_view model);
std::string with_charsmap(std::string_view model, const std::optional<std::string>& table);

}  // namespace quorvel::testing
