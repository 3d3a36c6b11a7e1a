// The model.bin reader: every version's layout, and clean failures on damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "model_file.hpp"
#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::DType;
using nmt::testing::ModelWriter;

// The offsets further down count on "a/weight" being written first and on the length of the
// specification's name. The last two bytes of "b/int16" are both 0xff, which reads as -1 whatever
// the byte order.
std::vector<std::byte> sample(std::uint32_t version) {
  ModelWriter w(version, "TransformerSpec", 3);
  w.add("a/weight", {2, 3}, {1, 2, 3, 4, 5, 6});
  w.add_scalar_i8("a/flag", 1);
  w.add_raw("b/int16", {2}, DType::i16, {std::byte{1}, std::byte{0}, std::byte{0xff}, std::byte{0xff}});
  w.add_alias("c/weight", "a/weight");
  return w.bytes();
}

TEST(ModelFile, ReadsEveryBinaryVersion) {
  // Version 1 is expected to give an empty architecture and revision 1, and aliases are expected
  // from version 3 on. An alias is listed apart from the variables, so their count stays 3 in
  // every version.
  for (std::uint32_t version = 1; version <= 6; ++version) {
    const auto file = nmt::read_model_bytes(sample(version));
    EXPECT_EQ(file.binary_version, version);
    EXPECT_EQ(file.architecture, version >= 2 ? "TransformerSpec" : "");
    EXPECT_EQ(file.architecture_revision, version >= 2 ? 3u : 1u);
    ASSERT_EQ(file.variables.size(), 3u);
    const auto& w = *file.variables.at("a/weight");
    EXPECT_EQ(w.dtype, DType::f32);
    EXPECT_EQ(w.shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(w.data<float>()[5], 6.f);
    const auto& flag = *file.variables.at("a/flag");
    EXPECT_TRUE(flag.is_scalar());
    EXPECT_EQ(flag.data<std::int8_t>()[0], 1);
    EXPECT_EQ(file.variables.at("b/int16")->data<std::int16_t>()[1], -1);
    if (version >= 3)
      EXPECT_EQ(file.aliases, (std::vector<std::pair<std::string, std::string>>{{"c/weight", "a/weight"}}));
    else
      EXPECT_TRUE(file.aliases.empty());
  }
}

// Each proper prefix, from no bytes to all but the last, has to throw nmt::Error; an exception of
// another type fails the test as well.
TEST(ModelFile, EveryTruncationFailsCleanly) {
  for (std::uint32_t version : {1u, 3u, 6u}) {
    const auto bytes = sample(version);
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_THROW(nmt::read_model_bytes(std::span(bytes.data(), n)), nmt::Error) << "version " << version << " size " << n;
  }
}

// Offsets into the version 6 sample: u32 version, string "TransformerSpec" (2 + 16),
// u32 revision, u32 count, then the first variable: name (2 + 9), rank, dims, type, size.
constexpr std::size_t kCountAt = 4 + 18 + 4;
// With the count at 26, the rank is at 41, the type at 50 after two 4-byte dimensions, and the
// byte count at 51.
constexpr std::size_t kRankAt = kCountAt + 4 + 11;
constexpr std::size_t kTypeAt = kRankAt + 1 + 8;
constexpr std::size_t kBytesAt = kTypeAt + 1;

// T sets how many bytes are overwritten, so callers name it to match the field's width. memcpy is
// used since a field may be unaligned, as the byte count at 51 is.
template <typename T>
std::vector<std::byte> patched(std::size_t offset, T value) {
  auto bytes = sample(6);
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
  return bytes;
}

TEST(ModelFile, DamagedFieldsAreRefusedWithAClearText) {
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    // Part of the expected error text; an empty string is found in any text, so that case checks
    // only the type of the exception.
    const char* message;
  };
  // Each case damages one field and leaves the rest: the first variable has shape 2 x 3 in float32
  // and needs 24 bytes, so a byte count of 20 contradicts it.
  const std::vector<Case> cases = {
      {"version 0", patched<std::uint32_t>(0, 0), "binary version 0"},
      {"version 7", patched<std::uint32_t>(0, 7), "binary version 7"},
      {"huge variable count", patched<std::uint32_t>(kCountAt, 0xffffffffu), ""},
      {"rank too large", patched<std::uint8_t>(kRankAt, 200), "rank 200"},
      {"huge dimension", patched<std::uint32_t>(kRankAt + 1, 0xffffffffu), "bytes but its shape needs"},
      {"unknown type", patched<std::uint8_t>(kTypeAt, 9), "unknown data type 9"},
      {"byte count not matching the shape", patched<std::uint32_t>(kBytesAt, 20), "bytes but its shape needs"},
      {"empty string", patched<std::uint16_t>(4, 0), "empty string"},
  };
  for (const auto& c : cases) {
    try {
      nmt::read_model_bytes(c.bytes);
      // The failure is recorded without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const nmt::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(ModelFile, SizesBeyondTheFileAreRefusedBeforeAllocating) {
  // A 4 GiB variable whose size agrees with its shape but whose bytes are not in the file.
  ModelWriter w(6, "TransformerSpec", 7);
  w.add_raw("big", {32768, 32767}, DType::f32, std::vector<std::byte>{});
  auto bytes = w.bytes();
  // This is 4294836224, which still fits in 32 bits; 32768 x 32768 x 4 would wrap to 0.
  const std::uint32_t declared = 32768u * 32767u * 4u;
  // The variable has no data, so its byte count lies just before the last four bytes of the file.
  std::memcpy(bytes.data() + bytes.size() - 4 - 4, &declared, 4);
  try {
    nmt::read_model_bytes(bytes);
    ADD_FAILURE() << "no error";
  } catch (const nmt::Error& e) {
    // The text shows that the size was refused for going past the end of the file and not for
    // disagreeing with the shape.
    EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
  }
}

TEST(ModelFile, MissingFileIsReported) {
  EXPECT_THROW(nmt::read_model_file("/nonexistent/model.bin"), nmt::Error);
}

}  // namespace
