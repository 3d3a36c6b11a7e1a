// Feeds arbitrary bytes to the model.bin reader and the model builder, and a model that
// builds translates a few tokens: each must either succeed or fail with nmt::Error, never
// crash, allocate without bound or compute anything undefined, whatever the weights hold.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "beam_search.hpp"
#include "model.hpp"
#include "model_file.hpp"
#include "transformer.hpp"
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
    const auto model = nmt::build_model(std::move(file), kConfig, "", &vocabulary_loader, nmt::cpu::plan().int8);
    nmt::Workspace workspace;
    const auto memories = nmt::encode(*model, {{3, 4, 5, 2}}, workspace);
    nmt::TransformerDecoder decoder(*model, memories, workspace);
    nmt::SearchOptions options;
    options.beam_size = 2;
    options.max_length = 4;
    nmt::beam_search(decoder, 1, 1, 2, options);  // from "<s>" to "</s>"
  } catch (const nmt::Error&) {
  }
  return 0;
}
