// Feeds arbitrary bytes to the model.bin reader and the model builder: they must either
// succeed or fail with nmt::Error, never crash or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "model.hpp"
#include "model_file.hpp"
#include "nmt/translator.hpp"

namespace {

std::optional<std::string> vocabulary_loader(const std::string&, const std::string& name) {
  if (name == "shared_vocabulary.txt") {
    std::string tokens = "<blank>\n<s>\n</s>\n";
    for (int i = 0; i < 40; ++i) tokens += "t" + std::to_string(i) + "\n";
    return tokens + "<unk>\n";
  }
  return std::nullopt;
}

const std::string kConfig =
    R"({"unk_token":"<unk>","bos_token":"<s>","eos_token":"</s>","decoder_start_token":"<s>","layer_norm_epsilon":null})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto file = nmt::read_model_bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
    nmt::build_model(std::move(file), kConfig, "", &vocabulary_loader);
  } catch (const nmt::Error&) {
  }
  return 0;
}
