#include "translate/tokenizer_check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// A number as the messages write it: 1,024.
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// ---- The protobuf wire format ----

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    std::uint64_t varint = 0;  // a varint's value
    std::string_view bytes;    // a length-delimited value
};

// The fields of one message, in order. A field that runs past the message's
// end, a number that does not fit 64 bits, the field number 0 and the group
// wire types (which no model file has) end the reading with a failure.
class FieldReader {
public:
    explicit FieldReader(std::string_view message) : in_(message) {}

    bool done() const { return at_ == in_.size(); }

    Result<Field> next() {
        auto key = varint();
        if (!key) return key.error();
        Field field;
        field.wire_type = static_cast<std::uint32_t>(*key & 7);
        if (*key >> 3 == 0 || *key >> 3 > 0x1fffffff) return Error("a field has no valid number");
        field.number = static_cast<std::uint32_t>(*key >> 3);
        switch (field.wire_type) {
            case kVarint: {
                auto value = varint();
                if (!value) return value.error();
                field.varint = *value;
                return field;
            }
            case kFixed64:
                return skip(field, 8);
            case kFixed32:
                return skip(field, 4);
            case kBytes: {
                auto size = varint();
                if (!size) return size.error();
                if (*size > in_.size() - at_) return Error("a field runs past the end of its message");
                field.bytes = in_.substr(at_, static_cast<std::size_t>(*size));
                at_ += static_cast<std::size_t>(*size);
                return field;
            }
            default:
                return Error("a field has the unknown wire type " + std::to_string(field.wire_type));
        }
    }

private:
    Result<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            if (at_ == in_.size()) return Error("a field runs past the end of its message");
            const auto byte = static_cast<unsigned char>(in_[at_++]);
            // The tenth byte holds the 64th bit and ends the number.
            if (shift == 63 && byte > 1) return Error("a number does not fit 64 bits");
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if (byte < 0x80) return value;
        }
    }

    Result<Field> skip(Field field, std::size_t size) {
        if (size > in_.size() - at_) return Error("a field runs past the end of its message");
        at_ += size;
        return field;
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// Reads every field of `message`, handing each to `take` (which may fail).
template <class Take>
Status read_fields(std::string_view message, Take take) {
    FieldReader reader(message);
    while (!reader.done()) {
        auto field = reader.next();
        if (!field) return field.error();
        if (Status taken = take(*field); !taken) return taken;
    }
    return {};
}

// A field that must appear at most once with the given wire type: protobuf
// would merge or overwrite repeated ones, and read a field of another type
// as unknown, so that the library would see something else than this check.
Status expect_once(const Field& field, std::uint32_t wire_type, bool& seen, const std::string& name) {
    if (field.wire_type != wire_type) return Error(name + " has the wrong wire type");
    if (seen) return Error(name + " appears twice");
    seen = true;
    return {};
}

// ---- The model's parts ----

enum PieceType : std::uint64_t { kNormal = 1, kUserDefined = 4, kLastType = 6 };
enum ModelType : std::uint64_t { kUnigram = 1, kLastModelType = 4 };

struct Piece {
    std::string_view text;
    std::uint64_t type = kNormal;
};

Result<Piece> read_piece(std::string_view message, std::size_t id) {
    const std::string name = "piece " + grouped(id);
    Piece piece;
    bool has_text = false, has_score = false, has_type = false;
    Status read = read_fields(message, [&](const Field& field) -> Status {
        switch (field.number) {
            case 1:
                if (Status once = expect_once(field, kBytes, has_text, name + "'s text"); !once) return once;
                piece.text = field.bytes;
                return {};
            case 2:
                return expect_once(field, kFixed32, has_score, name + "'s score");
            case 3:
                if (Status once = expect_once(field, kVarint, has_type, name + "'s type"); !once) return once;
                if (field.varint < kNormal || field.varint > kLastType)
                    return Error(name + " has the unknown type " + std::to_string(field.varint));
                piece.type = field.varint;
                return {};
            default:
                return {};
        }
    });
    if (!read) return read.error();
    if (piece.text.empty()) return Error(name + " is empty");
    if (piece.text.size() > kMaxPieceBytes)
        return Error(name + " is longer than " + grouped(kMaxPieceBytes) + " bytes (" + grouped(piece.text.size()) + ")");
    if (piece.text.find('\0') != std::string_view::npos) return Error(name + " holds a NUL byte");
    return piece;
}

// At most kMaxSymbolsAlongInput user-defined pieces may begin one input: in
// sorted order, the pieces that begin the current one are those of the chain
// kept so far that still begin it.
Status check_user_defined(std::vector<std::string_view> symbols) {
    std::sort(symbols.begin(), symbols.end());
    std::vector<std::string_view> chain;
    for (std::string_view symbol : symbols) {
        while (!chain.empty() && !symbol.starts_with(chain.back())) chain.pop_back();
        if (!chain.empty() && chain.back() == symbol) continue;
        chain.push_back(symbol);
        if (chain.size() > kMaxSymbolsAlongInput)
            return Error("more than " + std::to_string(kMaxSymbolsAlongInput) +
                         " of its user-defined pieces begin one another");
    }
    return {};
}

// ---- Normalization tables ----
//
// A table is the size of its trie (4 bytes, little-endian), the trie, and the
// strings its rules produce, each ending with a NUL. The trie is a double
// array of 4-byte units (darts-clone). From a node whose unit is u, the byte c
// leads to the unit at base ^ c, where base is the node's index ^ offset(u),
// when that unit's label is c; a unit with a leaf has its rule's value (an
// index into the strings) in the unit at its own base. The root is unit 0.
// The library reads the unit at base ^ c for whatever byte comes next, so the
// whole block of 256 units around every base it can reach must lie inside
// the trie.

std::uint32_t unit_at(std::string_view trie, std::size_t index) {
    const auto* p = reinterpret_cast<const unsigned char*>(trie.data() + 4 * index);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
bool has_leaf(std::uint32_t unit) { return (unit >> 8 & 1) != 0; }
std::uint32_t label(std::uint32_t unit) { return unit & (1u << 31 | 0xffu); }
std::uint64_t offset(std::uint32_t unit) { return std::uint64_t{unit >> 10} << ((unit & 1u << 9) >> 6); }
std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }

Status check_table(std::string_view table) {
    if (table.size() < 4) return Error("it is shorter than 4 bytes");
    const std::uint32_t trie_size = unit_at(table, 0);
    table.remove_prefix(4);
    if (trie_size > table.size()) return Error("its trie is larger than the table");
    if (trie_size == 0 || trie_size % 4 != 0) return Error("its trie's size is not a positive multiple of 4");
    const std::string_view trie = table.substr(0, trie_size);
    const std::string_view strings = table.substr(trie_size);
    const std::size_t units = trie_size / 4;

    // Where a node's children lie, once that block is known to be inside.
    const auto base_of = [&](std::size_t node) -> Result<std::size_t> {
        const std::uint64_t base = node ^ offset(unit_at(trie, node));
        if ((base | 0xff) >= units) return Error("its trie reaches past its end from unit " + grouped(node));
        return static_cast<std::size_t>(base);
    };
    // A node reached by a byte: its block, and its rule's string when it has one.
    const auto enter = [&](std::size_t node) -> Result<std::size_t> {
        auto base = base_of(node);
        if (!base) return base.error();
        const std::uint32_t unit = unit_at(trie, node);
        if (has_leaf(unit)) {
            const std::uint32_t at = value(unit_at(trie, *base));
            if (at >= strings.size()) return Error("the rule of unit " + grouped(node) + " points past its strings");
            if (std::memchr(strings.data() + at, '\0', strings.size() - at) == nullptr)
                return Error("the string of unit " + grouped(node) + " does not end inside the table");
        }
        return *base;
    };

    // Depth first from the root, without recursion: each node once, a node met
    // again while it is still open is a loop. `rules` is the most rules along
    // a path below a node (capped one past the limit).
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    std::vector<std::uint8_t> state(units, kUnseen), rules(units, 0);
    struct Frame {
        std::size_t node, base;
        unsigned next_byte;
        std::uint8_t most;
    };
    std::vector<Frame> path;
    auto root_base = base_of(0);
    if (!root_base) return root_base.error();
    path.push_back({0, *root_base, 0, 0});
    state[0] = kOpen;
    const auto count = [&](std::size_t child) {
        return static_cast<std::uint8_t>(
            std::min<unsigned>(kMaxRulesAlongInput + 1, rules[child] + (has_leaf(unit_at(trie, child)) ? 1u : 0u)));
    };
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next_byte == 256) {
            const std::size_t node = frame.node;
            rules[node] = frame.most;
            state[node] = kDone;
            path.pop_back();
            if (!path.empty()) path.back().most = std::max(path.back().most, count(node));
            continue;
        }
        const unsigned byte = frame.next_byte++;
        const std::size_t child = frame.base ^ byte;
        if (label(unit_at(trie, child)) != byte) continue;
        if (state[child] == kOpen) return Error("its trie loops back to unit " + grouped(child));
        if (state[child] == kDone) {
            frame.most = std::max(frame.most, count(child));
            continue;
        }
        auto base = enter(child);
        if (!base) return base.error();
        state[child] = kOpen;
        path.push_back({child, *base, 0, 0});
    }
    if (rules[0] > kMaxRulesAlongInput)
        return Error("more than " + std::to_string(kMaxRulesAlongInput) + " of its rules begin one input");
    return {};
}

// A normalizer message (`name` says which): its table, when it has one.
Status check_normalizer(std::string_view message, const std::string& name) {
    bool has_table = false;
    std::optional<std::string_view> table;
    Status read = read_fields(message, [&](const Field& field) -> Status {
        if (field.number != 2) return {};
        if (Status once = expect_once(field, kBytes, has_table, "the table"); !once) return once;
        table = field.bytes;
        return {};
    });
    if (!read) return Error(name, read.error());
    if (!table || table->empty()) return {};  // the library then normalizes nothing
    if (Status checked = check_table(*table); !checked) return Error(name, checked.error());
    return {};
}

Status check_trainer(std::string_view message) {
    bool has_type = false;
    return read_fields(message, [&](const Field& field) -> Status {
        if (field.number != 3) return {};
        if (Status once = expect_once(field, kVarint, has_type, "the model type"); !once) return once;
        if (field.varint < kUnigram || field.varint > kLastModelType)
            return Error("the model type " + std::to_string(field.varint) + " is unknown");
        return {};
    });
}

}  // namespace

Error tokenizer_too_large() { return Error("it is larger than " + std::to_string(kMaxTokenizerBytes >> 20) + " MiB"); }

Status check_tokenizer(std::string_view bytes) {
    if (bytes.size() > kMaxTokenizerBytes) return tokenizer_too_large();
    std::size_t pieces = 0;
    std::vector<std::string_view> user_defined;
    bool trainer = false, normalizer = false, self_test = false, denormalizer = false;
    Status read = read_fields(bytes, [&](const Field& field) -> Status {
        switch (field.number) {
            case 1: {
                if (field.wire_type != kBytes) return Error("a piece has the wrong wire type");
                if (pieces == kMaxTokenizerPieces)
                    return Error("it has more than " + grouped(kMaxTokenizerPieces) + " pieces");
                auto piece = read_piece(field.bytes, pieces++);
                if (!piece) return piece.error();
                if (piece->type == kUserDefined) user_defined.push_back(piece->text);
                return {};
            }
            case 2:
                if (Status once = expect_once(field, kBytes, trainer, "its training settings"); !once) return once;
                if (Status checked = check_trainer(field.bytes); !checked)
                    return Error("its training settings", checked.error());
                return {};
            case 3:
                if (Status once = expect_once(field, kBytes, normalizer, "its normalizer"); !once) return once;
                return check_normalizer(field.bytes, "its normalizer");
            case 4:
                if (Status once = expect_once(field, kBytes, self_test, "its self-test data"); !once) return once;
                if (Status read = read_fields(field.bytes, [](const Field&) { return Status(); }); !read)
                    return Error("its self-test data", read.error());
                return {};
            case 5:
                if (Status once = expect_once(field, kBytes, denormalizer, "its denormalizer"); !once) return once;
                return check_normalizer(field.bytes, "its denormalizer");
            default:
                return {};
        }
    });
    if (!read) return read;
    if (pieces == 0) return Error("it has no pieces");
    return check_user_defined(std::move(user_defined));
}

}  // namespace quorvel
