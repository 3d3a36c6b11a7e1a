#include "model_file.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>
#include <cstring>
#include <limits>
#include <thread>

#include "file_io.hpp"
#include "page_filler.hpp"
#include "products.hpp"
#include "kernels.hpp"
#include "nmt/translator.hpp"

namespace nmt {

static_assert(std::endian::native == std::endian::little, "model.bin is read as little-endian");

std::size_t dtype_size(DType type) {
  switch (type) {
    case DType::f32: case DType::i32: return 4;
    case DType::i16: case DType::f16: case DType::bf16: return 2;
    case DType::i8: return 1;
  }
  return 0;
}

const char* dtype_name(DType type) {
  switch (type) {
    case DType::f32: return "float32";
    case DType::i8: return "int8";
    case DType::i16: return "int16";
    case DType::i32: return "int32";
    case DType::f16: return "float16";
    case DType::bf16: return "bfloat16";
  }
  return "unknown";
}

namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{1} << 21;
// Threads that make a model's pages ready while it is read.
constexpr int kFillers = 3;

// Memory in huge pages where the system gives them (it may give small ones); released with
// the last pointer into it.
std::shared_ptr<std::byte[]> map_block(std::size_t size) {
  const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, length, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return std::shared_ptr<std::byte[]>(static_cast<std::byte*>(p), [length](std::byte* b) { munmap(b, length); });
}

// The memory of the variables of one file. Values used in place (float32 and int8) are laid
// one after the other in blocks, each at least as large as what the file has left to read;
// others, which the model converts and drops, get memory of their own. Helper threads make a
// block's pages ready a little ahead of the variables taken from it, and what they made ready
// past the last variable is given back.
class Blocks {
 public:
  Bytes take(DType type, std::size_t size, std::uint64_t left_in_file) {
    if (size == 0) return {};
    if (type != DType::i8 && type != DType::f32) {
      if (size >= kHugePage) return Bytes(map_block(size), size);
      auto* p = static_cast<std::byte*>(::operator new[](size, std::align_val_t{kAlignment}));
      const auto release = [](std::byte* b) { ::operator delete[](b, std::align_val_t{kAlignment}); };
      return Bytes(std::shared_ptr<std::byte[]>(p, release), size);
    }
    if (!block_ || size > size_ - used_) {
      finish();
      size_ = std::max<std::size_t>(size, static_cast<std::size_t>(left_in_file));
      block_ = map_block(size_);
      used_ = 0;
      filler_.region(block_.get(), size_);
    }
    Bytes bytes(std::shared_ptr<std::byte[]>(block_, block_.get() + used_), size);
    used_ = std::min(size_, (used_ + size + kAlignment - 1) / kAlignment * kAlignment);
    filler_.reach(used_ + kAhead);
    return bytes;
  }

  // Gives back the pages of the current block that the helpers made ready past its last variable.
  void finish() {
    if (!block_) return;
    const std::size_t ready = filler_.settle(), from = (used_ + kPage - 1) / kPage * kPage;
    if (ready > from) madvise(block_.get() + from, ready - from, MADV_DONTNEED);
  }

 private:
  static constexpr std::size_t kPage = 4096;
  // How far ahead of the variables taken the pages are made ready.
  static constexpr std::size_t kAhead = std::size_t{16} << 20;

  std::shared_ptr<std::byte[]> block_;
  std::size_t size_ = 0, used_ = 0;
  // Declared last, so that its helpers stop before the block goes.
  PageFiller filler_{std::min<int>(kFillers, static_cast<int>(std::thread::hardware_concurrency()) - 1)};
};

}  // namespace

std::int64_t Variable::size() const {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

namespace {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  void read(void* out, std::size_t n) override {
    if (n > bytes_.size() - pos_)
      throw Error("model.bin is truncated at byte " + std::to_string(pos_));
    if (n) std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
  }
  std::uint64_t remaining() const override { return bytes_.size() - pos_; }
  std::uint64_t position() const override { return pos_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : file_(path), size_(file_.size()) {}
  void read(void* out, std::size_t n) override {
    if (n > size_ - pos_) throw Error("model.bin is truncated at byte " + std::to_string(pos_));
    if (!file_.read(out, n)) throw Error("cannot read model.bin at byte " + std::to_string(pos_));
    pos_ += n;
  }
  std::uint64_t remaining() const override { return size_ - pos_; }
  std::uint64_t position() const override { return pos_; }

 private:
  RegularFile file_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

template <typename T>
T read_value(ByteSource& in) {
  T value;
  in.read(&value, sizeof(T));
  return value;
}

std::string read_string(ByteSource& in) {
  const auto length = read_value<std::uint16_t>(in);
  if (length == 0) throw Error("model.bin has an empty string field at byte " + std::to_string(in.position()));
  std::string s(length, '\0');
  in.read(s.data(), length);
  // The stored length counts the terminating NUL; the text ends at the first NUL.
  s.resize(std::strlen(s.c_str()));
  return s;
}

DType dtype_from_id(std::uint8_t id, const std::string& name) {
  if (id > static_cast<std::uint8_t>(DType::bf16))
    throw Error("unsupported model: variable " + name + " has unknown data type " + std::to_string(id));
  return static_cast<DType>(id);
}

DType dtype_from_item_size(std::uint8_t size, const std::string& name) {
  switch (size) {
    case 4: return DType::f32;
    case 2: return DType::i16;
    case 1: return DType::i8;
    default:
      throw Error("unsupported model: variable " + name + " has items of " + std::to_string(size) + " bytes");
  }
}

constexpr std::size_t kMaxRank = 8;

// Whether a float among `size` bytes of values of `type` is NaN or infinite.
bool holds_non_finite(const std::byte* bytes, std::size_t size, DType type) {
  const auto* halves = reinterpret_cast<const std::uint16_t*>(bytes);
  const auto n = static_cast<std::int64_t>(size / dtype_size(type));
  switch (type) {
    case DType::f32: return kernels::any_non_finite(reinterpret_cast<const std::uint32_t*>(bytes), n);
    case DType::f16: return kernels::any_non_finite(halves, n, std::uint16_t{1} << 10);
    case DType::bf16: return kernels::any_non_finite(halves, n, std::uint16_t{1} << 7);
    case DType::i8: case DType::i16: case DType::i32: return false;
  }
  return false;
}

// Values are read in pieces that are still in the cache when their floats are checked (and,
// for a matrix the read packs, transposed into its panels), so that neither costs a pass over
// memory of its own.
constexpr std::size_t kPiece = std::size_t{1} << 18;

// How a read with `options` lays out a variable, and the bytes it then takes.
std::pair<Packing, std::size_t> packing_of(const Variable& var, std::size_t size, const ReadOptions& options) {
  if (!options.int8_layout || var.shape.size() != 2 || var.shape[0] == 0 || var.shape[1] == 0 ||
      (var.dtype != DType::i8 && var.dtype != DType::f32))
    return {Packing::none, size};
  const bool int8 = var.dtype == DType::i8;
  const auto packed = static_cast<std::size_t>(
      int8 ? kernels::packed_size(*options.int8_layout, var.shape[0], var.shape[1])
           : kernels::packed_floats(var.shape[0], var.shape[1]) * 4);
  if (packed - size > size / 8) return {Packing::none, size};  // too few rows for whole panels
  if (!int8) return {Packing::float_panels, packed};
  return {*options.int8_layout == kernels::Int8Layout::quads ? Packing::int8_quads : Packing::int8_pairs, packed};
}

// Reads the values of `var` (`size` bytes in the file), laid out as var.packing says, into
// its bytes, and marks NaN and infinities.
void read_values(ByteSource& in, Variable& var, std::size_t size, std::vector<std::byte>& staging) {
  if (var.packing == Packing::none) {
    for (std::size_t at = 0; at < size; at += kPiece) {
      const std::size_t n = std::min<std::size_t>(kPiece, size - at);
      in.read(var.bytes.data() + at, n);
      if (!var.non_finite) var.non_finite = holds_non_finite(var.bytes.data() + at, n, var.dtype);
    }
    return;
  }
  // Whole panels of rows at a time, packed from a piece of memory that stays in the cache.
  const std::int64_t rows = var.shape[0], cols = var.shape[1];
  const auto row_bytes = static_cast<std::size_t>(cols) * dtype_size(var.dtype);
  const auto panel_rows = static_cast<std::size_t>(kernels::kPanel);
  const std::size_t rows_per_piece = std::max<std::size_t>(1, kPiece / (panel_rows * row_bytes)) * panel_rows;
  const auto panel_bytes = static_cast<std::size_t>(
      var.packing == Packing::float_panels ? kernels::packed_floats(kernels::kPanel, cols) * 4
                                         : kernels::packed_size(int8_layout_of(var.packing), kernels::kPanel, cols));
  staging.resize(std::max(staging.size(), rows_per_piece * row_bytes));
  for (std::int64_t row = 0; row < rows; row += static_cast<std::int64_t>(rows_per_piece)) {
    const auto n = static_cast<std::int64_t>(std::min<std::size_t>(rows_per_piece, static_cast<std::size_t>(rows - row)));
    const std::size_t bytes = static_cast<std::size_t>(n) * row_bytes;
    in.read(staging.data(), bytes);
    if (!var.non_finite) var.non_finite = holds_non_finite(staging.data(), bytes, var.dtype);
    std::byte* out = var.bytes.data() + static_cast<std::size_t>(row) / panel_rows * panel_bytes;
    switch (var.packing) {
      case Packing::float_panels:
        kernels::pack_floats(reinterpret_cast<const float*>(staging.data()), n, cols, reinterpret_cast<float*>(out));
        break;
      case Packing::int8_pairs: case Packing::int8_quads:
        kernels::pack(int8_layout_of(var.packing), reinterpret_cast<const std::int8_t*>(staging.data()), n, cols,
                      reinterpret_cast<std::int8_t*>(out));
        break;
      case Packing::none: break;
    }
  }
}

}  // namespace

ModelFile read_model_file(ByteSource& in, const ReadOptions& options) {
  ModelFile model;
  model.binary_version = read_value<std::uint32_t>(in);
  if (model.binary_version < 1 || model.binary_version > kMaxBinaryVersion)
    throw Error("unsupported model: binary version " + std::to_string(model.binary_version) +
                " (versions 1 to " + std::to_string(kMaxBinaryVersion) + " are supported)");
  if (model.binary_version >= 2) {
    model.architecture = read_string(in);
    model.architecture_revision = read_value<std::uint32_t>(in);
  }

  const auto count = read_value<std::uint32_t>(in);
  Blocks blocks;
  std::vector<std::byte> staging;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = read_string(in);
    const std::size_t rank = read_value<std::uint8_t>(in);
    if (rank > kMaxRank)
      throw Error("unsupported model: variable " + name + " has rank " + std::to_string(rank));
    auto var = std::make_unique<Variable>();
    std::uint64_t elements = 1;
    for (std::size_t d = 0; d < rank; ++d) {
      const auto dim = read_value<std::uint32_t>(in);
      var->shape.push_back(dim);
      if (dim != 0 && elements > std::numeric_limits<std::uint64_t>::max() / dim / 8)
        throw Error("model.bin is damaged: variable " + name + " is too large");
      elements *= dim;
    }
    std::uint64_t num_bytes = 0;
    if (model.binary_version >= 4) {
      var->dtype = dtype_from_id(read_value<std::uint8_t>(in), name);
      num_bytes = read_value<std::uint32_t>(in);
    } else {
      const auto item_size = read_value<std::uint8_t>(in);
      var->dtype = dtype_from_item_size(item_size, name);
      num_bytes = std::uint64_t{read_value<std::uint32_t>(in)} * item_size;
    }
    if (num_bytes != elements * dtype_size(var->dtype))
      throw Error("model.bin is damaged: variable " + name + " holds " + std::to_string(num_bytes) +
                  " bytes but its shape needs " + std::to_string(elements * dtype_size(var->dtype)));
    if (num_bytes > in.remaining())
      throw Error("model.bin is truncated: variable " + name + " needs " + std::to_string(num_bytes) +
                  " bytes, " + std::to_string(in.remaining()) + " are left");
    const auto [packing, size] = packing_of(*var, num_bytes, options);
    var->packing = packing;
    var->bytes = blocks.take(var->dtype, size, in.remaining());
    read_values(in, *var, num_bytes, staging);
    if (!model.variables.emplace(std::move(name), std::move(var)).second)
      throw Error("model.bin is damaged: a variable name is repeated");
  }

  if (model.binary_version >= 3) {
    const auto num_aliases = read_value<std::uint32_t>(in);
    for (std::uint32_t i = 0; i < num_aliases; ++i) {
      auto alias = read_string(in);
      auto target = read_string(in);
      model.aliases.emplace_back(std::move(alias), std::move(target));
    }
  }
  blocks.finish();
  return model;
}

ModelFile read_model_file(const std::string& path, const ReadOptions& options) {
  FileSource source(path);
  return read_model_file(source, options);
}

ModelFile read_model_bytes(std::span<const std::byte> bytes, const ReadOptions& options) {
  MemorySource source(bytes);
  return read_model_file(source, options);
}

}  // namespace nmt
