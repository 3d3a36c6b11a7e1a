/*
 * Builds the tokenizers and the copy model that translation tests use as language packs, and lays
 * them out in folders. The first call of `pack_materials` trains three tokenizers and derives the
 * model from the shared one; later calls return the same paths. `put_pack` copies these files into
 * a pack folder, and `install_copy_pack` picks that folder's name and may add metadata. Failures
 * surface as exceptions, so a test never goes on with half a pack.
 */
#include "translate/pack_fixture.hpp"

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <fstream>
#include <stdexcept>

#include "fakes/fake_platform.hpp"
#include "model_writer.hpp"

namespace quorvel::testing {

// The parent folder must exist, since the stream does not create it. A failed open sets the
// stream's error state, so the one test after the write catches that too.
void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void train_tokenizer(const std::filesystem::path& file, const std::vector<std::string>& corpus,
                     const std::vector<std::string>& symbols) {
    // The trainer reads its corpus from a file, so the lines go into a temporary one beside the
    // output.
    const std::filesystem::path text = file.string() + ".corpus.txt";
    std::string lines;
    for (const auto& line : corpus) lines += line + "\n";
    write_file(text, lines);

    // The library splits this string at spaces, so neither the paths nor the symbols may hold one.
    // Full character coverage gives even a letter that occurs once in the corpus its own piece.
    std::string args = "--input=" + text.string() + " --model_prefix=" + file.string() +
                       " --model_type=char --vocab_size=200 --hard_vocab_limit=false"
                       " --character_coverage=1.0 --minloglevel=2";
    if (!symbols.empty()) {
        args += " --user_defined_symbols=";
        for (std::size_t i = 0; i < symbols.size(); ++i) args += (i ? "," : "") + symbols[i];
    }
    if (const auto status = sentencepiece::SentencePieceTrainer::Train(args); !status.ok())
        throw std::runtime_error("training failed: " + status.ToString());
    // The trainer writes PREFIX.model and PREFIX.vocab.
    std::filesystem::rename(file.string() + ".model", file);
    std::filesystem::remove(file.string() + ".vocab");
    std::filesystem::remove(text);
}

void write_copy_model_for(const std::filesystem::path& model_dir, const std::filesystem::path& tokenizer,
                          const std::vector<std::string>& extra) {
    sentencepiece::SentencePieceProcessor processor;
    if (const auto status = processor.Load(tokenizer.string()); !status.ok())
        throw std::runtime_error(status.ToString());
    // The model adds "<blank>", "<s>", "</s>" in front and "<unk>" at the end itself.
    std::vector<std::string> tokens;
    for (int id = 0; id < processor.GetPieceSize(); ++id) {
        // User-defined symbols such as "<2en>" are neither control nor unknown pieces, so they
        // stay in the vocabulary and the model can copy them.
        if (processor.IsControl(id) || processor.IsUnknown(id)) continue;
        tokens.push_back(processor.IdToPiece(id));
    }
    tokens.insert(tokens.end(), extra.begin(), extra.end());
    nmt::testing::write_copy_model(model_dir, tokens);
}

namespace {

struct Materials {
    TempDir dir;
    PackMaterials paths;

    Materials() {
        const std::vector<std::string> corpus = {
            "Hallo Welt. Wie geht es dir? Gut, danke!",     "Hello world. How are you? Fine, thanks!",
            "Bonjour le monde. Comment vas-tu ? Bien !",    "Grüße aus Köln, ähnlich été.",
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 '\"-:;",
        };
        paths.shared = dir / "shared.model";
        paths.source = dir / "source.model";
        paths.target = dir / "target.model";
        paths.copy_model = dir / "model";
        train_tokenizer(paths.shared, corpus, {"<2en>", "<2fr>", "<2de>"});
        train_tokenizer(paths.source, corpus, {"<src>"});
        train_tokenizer(paths.target, corpus, {"<tgt>"});
        // Reads the pieces of `shared`, so it has to come after that tokenizer's training.
        write_copy_model_for(paths.copy_model, paths.shared);
    }
};

}  // namespace

// If the constructor throws, the static stays uninitialized and the next call trains again.
const PackMaterials& pack_materials() {
    static const Materials materials;
    return materials.paths;
}

void put_pack(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Without an overwrite option this throws when the folder already holds the model's files, so
    // a pack goes into a folder once; the tokenizer below is replaced instead.
    std::filesystem::copy(pack_materials().copy_model, folder / "model", std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(pack_materials().shared, folder / "sentencepiece.model",
                               std::filesystem::copy_options::overwrite_existing);
}

void install_copy_pack(const std::filesystem::path& packs_dir, const std::string& from, const std::string& to,
                       const std::optional<std::string>& prefix) {
    const auto folder = packs_dir / (from + "_" + to);
    put_pack(folder);
    // The prefix goes into the JSON unescaped, so it must hold no quote or backslash. An empty
    // prefix still writes the file; nullopt writes none.
    if (prefix) write_file(folder / "metadata.json", "{\"source_prefix\": \"" + *prefix + "\"}");
}

}  // namespace quorvel::testing
