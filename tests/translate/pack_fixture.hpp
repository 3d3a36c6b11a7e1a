#pragma once
// Language packs made in the test: tiny character-level sentencepiece models
// trained on the spot, and "copy" translation models whose output is their
// input, so a pack's translation is predictable to the letter.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// Trains a character-level sentencepiece model on `corpus` into `file`;
// `symbols` become pieces of their own (for example a prefix such as "<2en>").
void train_tokenizer(const std::filesystem::path& file, const std::vector<std::string>& corpus,
                     const std::vector<std::string>& symbols = {});

// Writes a copy model into `model_dir` whose vocabulary is every piece of the
// sentencepiece model `tokenizer`, plus `extra` tokens.
void write_copy_model_for(const std::filesystem::path& model_dir, const std::filesystem::path& tokenizer,
                          const std::vector<std::string>& extra = {});

void write_file(const std::filesystem::path& file, const std::string& bytes);

// Files made once per test program and shared by its tests: character-level
// tokenizers that know every letter of the test texts and the prefix pieces
// "<2en>", "<2fr>" and "<2de>" (`shared`), or only "<src>" (`source`) or
// "<tgt>" (`target`); and a copy model over the pieces of `shared`.
struct PackMaterials {
    std::filesystem::path shared;
    std::filesystem::path source;
    std::filesystem::path target;
    std::filesystem::path copy_model;
};
const PackMaterials& pack_materials();

// Puts a complete pack into `folder`: the shared copy model and tokenizer
// (as sentencepiece.model).
void put_pack(const std::filesystem::path& folder);

// Installs the pack `from`_`to` in `packs_dir` (put_pack) with, when given,
// a metadata.json whose `source_prefix` is `prefix`.
void install_copy_pack(const std::filesystem::path& packs_dir, const std::string& from, const std::string& to,
                       const std::optional<std::string>& prefix = std::nullopt);

}  // namespace quorvel::testing
