/*
 * Writes and edits sentencepiece model files directly in the protobuf wire format, without judging
 * whether the result makes sense. `TokenizerFile::bytes` builds each nested message in its own
 * string and then appends it with its length. In the other direction, `fields_of` splits a message
 * into fields, from which `charsmap_of` reads the normalization table and `with_charsmap` rebuilds
 * the file around another one. The trie functions produce the bytes of such a table, and
 * `rule_charsmap` joins them into one that works.
 */
#include "translate/tokenizer_file.hpp"

#include <cstring>
#include <stdexcept>

namespace quorvel::testing {
namespace {

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02. Zero
// still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void put_key(std::string& out, std::uint32_t field, std::uint32_t wire_type) { put_varint(out, field << 3 | wire_type); }

// Strings and nested messages share this form. The length precedes the bytes, so a nested message
// must be finished before it is added.
void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_key(out, field, 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// Shifting instead of copying memory makes the bytes little-endian on any host.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

// The fields of a message, each with its number and its whole encoding.
struct Field {
    // Both views point into the message given to `fields_of`, so that message must outlive the
    // field. `payload` stays empty for the other wire types.
    std::uint32_t number;
    std::string_view encoded;  // key and value
    std::string_view payload;  // the bytes of a length-delimited value
};

// Leaves `at` just behind the number. Throws when the input ends too early or when a tenth byte
// still announces another.
std::uint64_t get_varint(std::string_view in, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if (byte < 0x80) return value;
    }
    throw std::runtime_error("not a model file");
}

std::vector<Field> fields_of(std::string_view message) {
    std::vector<Field> fields;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t start = at;
        const std::uint64_t key = get_varint(message, at);
        Field field{static_cast<std::uint32_t>(key >> 3), {}, {}};
        switch (key & 7) {
            case 0: get_varint(message, at); break;
            // This may step past the end; the test after the switch catches it before the field's
            // bytes are taken.
            case 1: at += 8; break;
            case 5: at += 4; break;
            case 2: {
                const std::uint64_t size = get_varint(message, at);
                // Compared with what is left, because `at + size` could overflow for a huge size.
                if (size > message.size() - at) throw std::runtime_error("not a model file");
                field.payload = message.substr(at, size);
                at += size;
                break;
            }
            default: throw std::runtime_error("not a model file");
        }
        if (at > message.size()) throw std::runtime_error("not a model file");
        field.encoded = message.substr(start, at - start);
        fields.push_back(field);
    }
    return fields;
}

constexpr std::uint32_t kNormalizer = 3, kCharsmap = 2;

}  // namespace

std::string TokenizerFile::bytes() const {
    std::string out;
    for (const TokenizerPiece& piece : pieces) {
        std::string message;
        put_bytes(message, 1, piece.text);
        put_key(message, 2, 5);
        std::uint32_t score;
        // The score is stored as the float's bit pattern, so the bits are copied and not converted
        // to an integer.
        std::memcpy(&score, &piece.score, 4);
        put_u32(message, score);
        put_key(message, 3, 0);
        // The type is written unchecked, so a test can store a number outside the enum, such as 7.
        put_varint(message, static_cast<std::uint64_t>(piece.type));
        put_bytes(out, 1, message);
    }
    std::string trainer;
    put_key(trainer, 3, 0);
    put_varint(trainer, static_cast<std::uint64_t>(model_type));
    put_bytes(out, 2, trainer);
    std::string normalizer;
    put_bytes(normalizer, 1, charsmap ? "custom" : "identity");
    if (charsmap) put_bytes(normalizer, kCharsmap, *charsmap);
    put_bytes(out, kNormalizer, normalizer);
    // A table that is set but empty is still written, as a field of length zero; nullopt leaves
    // the whole message out.
    if (denormalizer_charsmap) {
        std::string denormalizer;
        put_bytes(denormalizer, 1, "custom");
        put_bytes(denormalizer, kCharsmap, *denormalizer_charsmap);
        put_bytes(out, 5, denormalizer);
    }
    return out;
}

TokenizerFile tokenizer_with_pieces(std::size_t count) {
    TokenizerFile file;
    file.pieces = {{"<unk>", 0.f, PieceType::unknown}, {"<s>", 0.f, PieceType::control}, {"</s>", 0.f, PieceType::control}};
    file.pieces.reserve(count + 3);
    for (std::size_t i = 0; i < count; ++i) {
        // i in base 26, one letter per digit: "a".."z", "ba".."zz", ...
        std::string text;
        std::size_t n = i;
        do {
            // Digits come out lowest first, so each goes in front: 26 gives "a", then "b" before
            // it, "ba". The loop runs once even for 0, which gives "a".
            text.insert(text.begin(), static_cast<char>('a' + n % 26));
            n /= 26;
        } while (n > 0);
        if (i >= 26) text = "\xe2\x96\x81" + text;  // "▁" keeps them apart from "a".."z"
        // The score is minus the length in bytes: -1 for "a", and -5 for "ba" with its three-byte
        // marker.
        file.pieces.push_back({text, -static_cast<float>(text.size()), PieceType::normal});
    }
    return file;
}

std::string charsmap(const std::vector<std::uint32_t>& units, std::string_view strings) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(units.size() * 4));
    for (std::uint32_t unit : units) put_u32(out, unit);
    out.append(strings);
    return out;
}

// The label takes bits 0 to 7, the leaf flag bit 8, and the offset starts at bit 10. Bit 9 says
// that the offset is stored divided by 256, which is why a large one must have its low eight bits
// clear.
std::uint32_t trie_unit(std::uint32_t label, std::uint32_t offset, bool has_leaf) {
    const std::uint32_t leaf = has_leaf ? 1u << 8 : 0u;
    if (offset < (1u << 21)) return offset << 10 | leaf | label;
    if (offset % 256 != 0) throw std::logic_error("a large offset must be a multiple of 256");
    return (offset >> 8) << 10 | 1u << 9 | leaf | label;
}

// Bit 31 marks a value unit; the rest is a byte position in the table's strings.
std::uint32_t trie_value(std::uint32_t value) { return value | 1u << 31; }

std::string rule_charsmap(std::string_view from, std::string_view to, bool every_prefix) {
    // A NUL would lead to the first unit of a block, which is where the value is kept.
    if (from.empty() || from.size() > 255 || from.find('\0') != std::string_view::npos)
        throw std::logic_error("a rule of 1 to 255 bytes without NUL");
    // Block k (256 units from 256 * k) holds the children of the node at depth
    // k - 1, and its first unit that node's value when it has one. A unit no
    // byte may reach carries a label its byte does not match.
    const std::size_t depth = from.size();
    // One block for the root, one for each byte of `from`, and one for the value of the last node:
    // "x" needs 3 blocks, 768 units.
    std::vector<std::uint32_t> units(256 * (depth + 2));
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = trie_unit((i & 0xff) ^ 1, 0);
    units[0] = trie_unit(0, 256);
    for (std::size_t k = 0; k < depth; ++k) {
        const auto label = static_cast<unsigned char>(from[k]);
        const std::size_t at = 256 * (k + 1) + label;
        const std::size_t next = 256 * (k + 2);
        const bool leaf = every_prefix || k + 1 == depth;
        // A reader finds the children at the unit's index XOR its offset, so the offset is the XOR
        // of both places. For "x", `at` is 376 and `next` 512: the offset is 888, and 376 ^ 888 is
        // 512.
        units[at] = trie_unit(label, static_cast<std::uint32_t>(at ^ next), leaf);
        // Position 0 is the start of `to`, so all the rules of one table share a single string.
        if (leaf) units[next] = trie_value(0);
    }
    return charsmap(units, std::string(to) + '\0');
}

// When the table occurs more than once, the last one counts. The result is a copy and may outlive
// `model`.
std::optional<std::string> charsmap_of(std::string_view model) {
    std::optional<std::string> found;
    for (const Field& field : fields_of(model)) {
        if (field.number != kNormalizer) continue;
        for (const Field& inner : fields_of(field.payload))
            if (inner.number == kCharsmap) found = std::string(inner.payload);
    }
    return found;
}

// Other fields are copied byte for byte and in order. The table goes into the normalizer fields
// that are there, so a model without one comes back unchanged.
std::string with_charsmap(std::string_view model, const std::optional<std::string>& table) {
    std::string out;
    for (const Field& field : fields_of(model)) {
        if (field.number != kNormalizer) {
            out.append(field.encoded);
            continue;
        }
        std::string normalizer;
        for (const Field& inner : fields_of(field.payload))
            if (inner.number != kCharsmap) normalizer.append(inner.encoded);
        if (table) put_bytes(normalizer, kCharsmap, *table);
        put_bytes(out, kNormalizer, normalizer);
    }
    return out;
}

}  // namespace quorvel::testing
