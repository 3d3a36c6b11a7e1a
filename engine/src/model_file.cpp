/*
 * Turns a model configuration into a checksummed file image and back, refusing malformed input
 * with an error that names the reason. The image is a header (signature, version, section count,
 * payload length, CRC-32) followed by sections of a four-byte tag, a length and a text value.
 * Decoding checks the header and the checksum before it walks the sections, then checks the values
 * as a whole: language, paths and exactly one search. Encoding ends by decoding its own output, so
 * both directions keep to the same rules. Paths are checked as text only; no file they name is
 * opened here.
 */
#include "model_file.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>

namespace needle {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'N', 'M', 'D', '\r', '\n', 0x1A, '\n'};

// The tag must be four characters long, since encoding copies exactly four bytes of it.
struct TagInfo {
  const char* tag;
  const char* what;  // for messages
};
constexpr TagInfo kLanguage{"LANG", "language"};
constexpr TagInfo kAcoustic{"AMDL", "acoustic model folder"};
constexpr TagInfo kDictionary{"DICT", "dictionary"};
constexpr TagInfo kNgram{"NGRM", "language model"};
constexpr TagInfo kGrammarFile{"GRMF", "grammar file"};
constexpr TagInfo kGrammarText{"GRMT", "grammar text"};
// The tags that decoding accepts. A new kind of section has to be listed here, or files that hold
// it are refused as unknown.
constexpr std::array<TagInfo, 6> kTags = {kLanguage, kAcoustic,    kDictionary,
                                          kNgram,    kGrammarFile, kGrammarText};

// Lowest byte first: 01 02 00 00 reads as 1 + 2 * 256 = 513. Going byte by byte works at unaligned
// positions and on hosts of either byte order; the casts keep the top byte's shift out of signed
// arithmetic.
std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The inverse of read_u32: 513 is written as 01 02 00 00.
void write_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// The running value is passed from piece to piece, so the result is the same as for one pass over
// all the bytes. Empty input gives 0.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {  // zlib takes 32-bit lengths
    uInt n = left > (1u << 30) ? (1u << 30) : uInt(left);
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return std::uint32_t(crc);
}

// The lead byte fixes the number of following bytes and gives the top bits of the code point; each
// following byte adds six more. Bytes that cannot lead, such as 0x80 to 0xBF, are refused. An
// empty string is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = std::uint8_t(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2 and
      // the overlong check further down needs no two-byte case.
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte. A three-byte lead at index 5 of a 6-byte
    // string would need index 7, so it is refused before any read past the end.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = std::uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // For C3 A9, cp starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Makes a tag fit for error messages. The question mark put in for other bytes occurs in no known
// tag, so a damaged tag cannot turn into a known one.
std::string printable_tag(const std::uint8_t* p) {
  std::string tag;
  for (int i = 0; i < 4; ++i) {
    char c = char(p[i]);
    tag += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return tag;
}

// The value must not be empty, because front() needs a first character; decode_model refuses empty
// sections before it comes here. The limit counts bytes, not characters.
void check_path(const TagInfo& info, const std::string& value) {
  if (value.size() > kMaxPathBytes)
    throw ModelFormatError(std::string("the ") + info.what + " path is longer than " +
                           std::to_string(kMaxPathBytes) + " bytes");
  if (value.front() != '/')
    throw ModelFormatError(std::string("the ") + info.what + " path '" + value +
                           "' is not absolute");
}

}  // namespace

// Builds the payload first, because the header carries its length and checksum. Throws
// ModelFormatError when the configuration breaks one of the rules of decode_model.
std::vector<std::uint8_t> encode_model(const ModelConfig& config) {
  // The kind of search is not stored as a field of its own: the tag chosen here is what tells the
  // decoder how to read the value.
  const TagInfo& search = config.search == SearchKind::language_model ? kNgram
                          : config.search == SearchKind::grammar_file ? kGrammarFile
                                                                      : kGrammarText;
  const std::pair<const TagInfo*, const std::string*> sections[] = {
      {&kLanguage, &config.language},
      {&kAcoustic, &config.acoustic_model},
      {&kDictionary, &config.dictionary},
      {&search, &config.search_value},
  };
  std::vector<std::uint8_t> payload;
  for (const auto& [info, value] : sections) {
    payload.insert(payload.end(), info->tag, info->tag + 4);
    write_u32(payload, std::uint32_t(value->size()));
    payload.insert(payload.end(), value->begin(), value->end());
  }
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  // The order of these four writes fixes the offsets 8, 12, 16 and 20 at which decode_model reads
  // them.
  write_u32(out, kModelFormatVersion);
  write_u32(out, std::uint32_t(std::size(sections)));
  write_u32(out, std::uint32_t(payload.size()));
  write_u32(out, crc32_of(payload));
  out.insert(out.end(), payload.begin(), payload.end());
  decode_model(out);  // refuses what the engine would refuse
  return out;
}

// Throws at the first rule broken, and returns a configuration only when all checks have passed.
// The values are copied out, so the caller's bytes are not needed afterwards.
ModelConfig decode_model(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw ModelFormatError("the model file is empty");
  // The size is tested first, so that comparing the signature and reading the header fields stay
  // within the bytes.
  if (bytes.size() < kModelHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    throw ModelFormatError("not a speech model file (its first bytes are not the model signature)");
  const std::uint8_t* head = bytes.data();
  std::uint32_t version = read_u32(head + 8);
  if (version != kModelFormatVersion)
    throw ModelFormatError("unsupported model format version " + std::to_string(version) +
                           " (this engine reads version " +
                           std::to_string(kModelFormatVersion) + ")");
  std::uint32_t count = read_u32(head + 12);
  std::uint64_t declared = read_u32(head + 16);
  std::uint64_t actual = bytes.size() - kModelHeaderSize;
  // The length must match exactly. With 100 bytes declared, 90 present are reported as truncated
  // and 103 as having 3 unexpected bytes.
  if (declared != actual)
    throw ModelFormatError(
        actual < declared
            ? "the model file is truncated (" + std::to_string(actual) + " of " +
                  std::to_string(declared) + " payload bytes)"
            : "the model file has " + std::to_string(actual - declared) +
                  " unexpected bytes after its end");
  auto payload = bytes.subspan(kModelHeaderSize);
  // The checksum covers the payload alone; the header's fields are checked by their own
  // comparisons.
  if (crc32_of(payload) != read_u32(head + 20))
    throw ModelFormatError("the model file is damaged (checksum mismatch)");

  std::map<std::string, std::string> values;
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos never passes the payload's end, so the subtraction cannot wrap. The 8 bytes are a
    // section's tag and length.
    if (payload.size() - pos < 8)
      throw ModelFormatError("section " + std::to_string(i + 1) + " runs past the end of the file");
    std::string tag = printable_tag(&payload[pos]);
    std::uint64_t size = read_u32(&payload[pos + 4]);
    pos += 8;
    // Comparing with what is left, rather than adding size to pos, keeps a huge declared length
    // from overflowing the sum.
    if (payload.size() - pos < size)
      throw ModelFormatError("section '" + tag + "' runs past the end of the file");
    const TagInfo* info = nullptr;
    for (const auto& known : kTags)
      if (tag == known.tag) info = &known;
    if (!info) throw ModelFormatError("unknown section '" + tag + "'");
    std::string value(reinterpret_cast<const char*>(&payload[pos]), size);
    pos += size;
    if (value.empty()) throw ModelFormatError("section '" + tag + "' is empty");
    // A C string ends at its first NUL, so such a value would read shorter there than it does
    // here.
    if (value.find('\0') != std::string::npos)
      throw ModelFormatError("section '" + tag + "' contains a NUL byte");
    if (!is_valid_utf8(value)) throw ModelFormatError("section '" + tag + "' is not valid UTF-8");
    // emplace keeps the first value and reports false for a repeated tag, so no section can
    // silently replace another.
    if (!values.emplace(tag, std::move(value)).second)
      throw ModelFormatError("section '" + tag + "' occurs twice");
  }
  // Catches a section count that is too low for the payload.
  if (pos != payload.size())
    throw ModelFormatError("the model file has " + std::to_string(payload.size() - pos) +
                           " bytes after its last section");

  auto take = [&](const TagInfo& info) -> std::optional<std::string> {
    auto it = values.find(info.tag);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  auto require = [&](const TagInfo& info) {
    auto value = take(info);
    if (!value)
      throw ModelFormatError(std::string("the model names no ") + info.what + " (section '" +
                             info.tag + "')");
    return *value;
  };

  ModelConfig config;
  config.language = require(kLanguage);
  if (config.language != "en")
    throw ModelFormatError("the model's language '" + config.language +
                           "' is not supported (this engine recognises 'en')");
  config.acoustic_model = require(kAcoustic);
  check_path(kAcoustic, config.acoustic_model);
  config.dictionary = require(kDictionary);
  check_path(kDictionary, config.dictionary);

  // Counting lets none and several be told apart in the messages. With two present, config briefly
  // holds the later one, but the check below throws before it can be returned.
  int searches = 0;
  for (auto [info, kind] : {std::pair{&kNgram, SearchKind::language_model},
                            std::pair{&kGrammarFile, SearchKind::grammar_file},
                            std::pair{&kGrammarText, SearchKind::grammar_text}}) {
    if (auto value = take(*info)) {
      ++searches;
      config.search = kind;
      config.search_value = std::move(*value);
      // This value is the grammar itself and not a path, so it has a size limit of its own and
      // need not start with a slash.
      if (kind == SearchKind::grammar_text) {
        if (config.search_value.size() > kMaxGrammarBytes)
          throw ModelFormatError("the grammar text is larger than " +
                                 std::to_string(kMaxGrammarBytes) + " bytes");
      } else {
        check_path(*info, config.search_value);
      }
    }
  }
  if (searches == 0)
    throw ModelFormatError(
        "the model names neither a language model nor a grammar (sections 'NGRM', 'GRMF', "
        "'GRMT')");
  if (searches > 1)
    throw ModelFormatError("the model names more than one language model or grammar");
  return config;
}

}  // namespace needle
