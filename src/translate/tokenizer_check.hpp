#pragma once
// The check of a pack's tokenizer file before sentencepiece reads it.
//
// The library trusts its model file: a normalization table whose trie points
// outside itself is read out of bounds at the first translation, a piece of a
// few hundred kilobytes overflows the stack while the trie of the pieces is
// built, and more rules or symbols along one input than its fixed result
// buffers hold are read past their end. This reads the file's protobuf
// fields itself and refuses any such file, so that no file gets to the
// library that could make it leave its data.

#include <cstddef>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// Real tokenizers have 8,000 to 262,144 pieces of a few bytes each and files of
// up to about 5 MB; loading 262,144 pieces takes the library seconds.
inline constexpr std::size_t kMaxTokenizerBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxTokenizerPieces = 524'288;
// The library builds the trie of the pieces recursively, about 100 bytes of
// stack per byte of the longest piece.
inline constexpr std::size_t kMaxPieceBytes = 1024;
// The library's result buffers: the normalization rules that begin one
// input, and the user-defined pieces that begin one input.
inline constexpr std::size_t kMaxRulesAlongInput = 32;
inline constexpr std::size_t kMaxSymbolsAlongInput = 64;

// Succeeds when `bytes` is a sentencepiece model (a ModelProto) that the
// library reads within bounds: well-formed fields, each message field at most
// once; 1 to kMaxTokenizerPieces pieces of 1 to kMaxPieceBytes bytes without
// NUL; a known model type; at most kMaxSymbolsAlongInput user-defined pieces
// that begin one another; normalization tables (encoding's and decoding's)
// whose trie reaches only its own units, whose values point at strings that
// end inside the table, with no loop and at most kMaxRulesAlongInput rules
// along one input. Fails with what is wrong ("piece 7 is longer than 1,024
// bytes"). Whether the library then accepts the model is the library's
// question: a model it refuses fails to load with its message.
Status check_tokenizer(std::string_view bytes);

// The failure of a file larger than kMaxTokenizerBytes: "it is larger than 16 MiB".
Error tokenizer_too_large();

}  // namespace quorvel
