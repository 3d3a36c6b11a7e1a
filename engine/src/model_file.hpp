// The model file format (quorvel.nmod), version 1. All integers little-endian.
//
//   offset  size  field
//   0       8     magic: 0x89 'N' 'M' 'D' '\r' '\n' 0x1A '\n'
//   8       4     format version: 1
//   12      4     number of sections
//   16      4     payload size: the bytes after this 24-byte header
//   20      4     CRC-32 (zlib) of the payload
//   24      ...   sections, each: tag (4 ASCII bytes), size (4 bytes), value
//
// Every value is UTF-8 text without NUL bytes. Tags:
//   LANG  language code, "en"                                  (required)
//   AMDL  acoustic model folder, absolute path                 (required)
//   DICT  pronunciation dictionary file, absolute path         (required)
//   NGRM  n-gram language model file, absolute path            } exactly
//   GRMF  JSGF grammar file, absolute path                     } one of
//   GRMT  JSGF grammar text, embedded                          } these
// A tag occurs at most once; unknown tags are refused.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace needle {

enum class SearchKind { language_model, grammar_file, grammar_text };

struct ModelConfig {
  std::string language = "en";
  std::string acoustic_model;  // folder
  std::string dictionary;      // file
  SearchKind search = SearchKind::language_model;
  std::string search_value;    // the file path, or the grammar text itself

  bool operator==(const ModelConfig&) const = default;
};

// Why a model file was refused; what() is the text for the user.
class ModelFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kModelFormatVersion = 1;
inline constexpr std::size_t kModelHeaderSize = 24;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxGrammarBytes = 8u << 20;

// Encodes a configuration; throws ModelFormatError when it could not be read back.
std::vector<std::uint8_t> encode_model(const ModelConfig& config);

// Validates and decodes the bytes of a model file; throws ModelFormatError.
ModelConfig decode_model(std::span<const std::uint8_t> bytes);

}  // namespace needle
