// Reader of the model.bin binary format (versions 1 to 6).
//
// Layout, little-endian without padding: u32 binary version; from version 2 the
// architecture name (string) and its u32 revision; u32 variable count and for each
// variable its name, u8 rank, rank u32 dimensions, then from version 4 a u8 type id and
// u32 byte count (before: u8 item size and u32 item count) and the raw bytes; from
// version 3 a u32 alias count and pairs of strings (alias, variable name).
// Strings are a u16 length that counts a terminating NUL, then the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cpu.hpp"

namespace nmt {

enum class DType : std::uint8_t { f32 = 0, i8 = 1, i16 = 2, i32 = 3, f16 = 4, bf16 = 5 };

std::size_t dtype_size(DType type);
const char* dtype_name(DType type);

// The bytes of a variable: 64-byte aligned. Variables whose values the model uses in place
// (float32, int8) share blocks of memory in huge pages where the system gives them, so that
// reading a model costs about one copy and few page faults; their memory is released with the
// last variable of a block.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<std::byte[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::byte* begin() const { return data(); }
  const std::byte* end() const { return data() + size_; }
  operator std::span<const std::byte>() const { return {data(), size_}; }

 private:
  std::shared_ptr<std::byte[]> data_;
  std::size_t size_ = 0;
};

// How a variable's values lie in its bytes: as stored, or packed for the products as they
// were read (products.hpp): int8 weights in a layout of the int8 kernels, float32 ones in
// panels.
enum class Packing : std::uint8_t { none, int8_pairs, int8_quads, float_panels };
constexpr cpu::Int8Layout int8_layout_of(Packing packing) {
  return packing == Packing::int8_quads ? cpu::Int8Layout::quads : cpu::Int8Layout::pairs;
}

struct Variable {
  DType dtype = DType::f32;
  std::vector<std::int64_t> shape;
  Bytes bytes;
  Packing packing = Packing::none;
  bool non_finite = false;  // a float value is NaN or infinite (the reader looks at every one)

  std::int64_t size() const;  // number of elements
  bool is_scalar() const { return shape.empty(); }
  std::int64_t dim(int i) const { return shape.at(i < 0 ? shape.size() + i : i); }
  template <typename T>
  const T* data() const { return reinterpret_cast<const T*>(bytes.data()); }
};

// A parsed model.bin owns its variables alone: it moves but does not copy, so that the model
// built from it uses their bytes in place without reaching any other model's.
struct ModelFile {
  ModelFile() = default;
  ModelFile(ModelFile&&) noexcept = default;
  ModelFile& operator=(ModelFile&&) noexcept = default;
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  std::uint32_t binary_version = 0;
  std::string architecture;
  std::uint32_t architecture_revision = 1;
  std::map<std::string, std::unique_ptr<Variable>> variables;
  std::vector<std::pair<std::string, std::string>> aliases;  // (alias, variable): the alias shares it
};

// Where the bytes come from; reads fail cleanly past the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual void read(void* out, std::size_t n) = 0;  // throws nmt::Error when short
  virtual std::uint64_t remaining() const = 0;
  virtual std::uint64_t position() const = 0;
};

constexpr std::uint32_t kMaxBinaryVersion = 6;

// What a read packs: with `int8_layout`, every matrix of int8 values in that layout and every
// matrix of float32 values in panels, as it is read, but a matrix of so few rows that its
// panels would take an eighth more than its values; without, nothing.
struct ReadOptions {
  std::optional<cpu::Int8Layout> int8_layout;
};

// Parses a whole model.bin; every length and shape is checked against the bytes left,
// so a damaged file fails with nmt::Error instead of allocating without bound. Floats that
// are NaN or infinite are marked (Variable::non_finite) as they are read.
ModelFile read_model_file(ByteSource& source, const ReadOptions& options = {});
ModelFile read_model_file(const std::string& path, const ReadOptions& options = {});
ModelFile read_model_bytes(std::span<const std::byte> bytes, const ReadOptions& options = {});

}  // namespace nmt
