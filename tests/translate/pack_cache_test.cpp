/*
 * Checks how language packs are read from folders and how the open ones are kept. A table of cases
 * builds a de_en folder in a temporary directory, loads it, and compares the outermost message and
 * the last link of the error chain. Further loading tests cover separate tokenizers, language
 * codes that look like paths, and folder names that are not UTF-8. The cache tests drive one
 * PackCache and read its open_packs list, which runs from the least to the most recently used
 * pack, to see what was opened, reused and closed.
 */
#include "translate/pack_cache.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fakes/fake_platform.hpp"
#include "support/deep_json.hpp"
#include "support/scoped_env.hpp"
#include "translate/pack_fixture.hpp"
#include "translate/tokenizer_check.hpp"
#include "translate/translation.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::install_copy_pack;
using testing::pack_materials;
using testing::put_pack;
using testing::TempDir;
using testing::write_file;

// Compared in full with the outermost message, and also what tells the table test to expect a
// chain without a cause.
const std::string kNotInstalled = "the de\u2192en language pack is not installed";
// The outermost message only. In the full text a colon and the cause follow it, and kRemedy ends
// it.
const std::string kDamaged = "the de\u2192en language pack is damaged";
// What every damaged pack's message ends with.
const std::string kRemedy = "; delete German under Languages\u2026 and download it again";

// Creating a folder that exists does nothing, so this also adds to a pack that put_pack has
// filled, replacing a file of the same name.
void put_tokenizer(const fs::path& folder, const fs::path& from, const std::string& name) {
    fs::create_directories(folder);
    fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
}

// A complete pack plus a metadata.json holding `json`.
std::function<void(const fs::path&)> with_metadata(std::string json) {
    // Captured by value, because the function runs long after the parameter is gone. The text is a
    // std::string since one case has a NUL inside: 26 bytes of JSON, the NUL and an x make the 28
    // it passes.
    return [json](const fs::path& folder) {
        put_pack(folder);
        write_file(folder / "metadata.json", json);
    };
}

// A complete pack whose model's config.json sets `key` to the JSON value `value`.
std::function<void(const fs::path&)> with_config(std::string key, std::string value) {
    // Both strings are copied into the function, which runs only when a test calls build.
    return [key, value](const fs::path& folder) {
        put_pack(folder);
        const fs::path file = folder / "model" / "config.json";
        // Starts from the config.json that put_pack wrote and changes one key, so the outcome of
        // the case hangs on that key alone.
        std::ifstream in(file, std::ios::binary);
        Json config = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        // The value is parsed, not stored as text: 1e300 becomes a number, while "1e-5" with its
        // quotes becomes a string and gets the "not a number" message.
        config[key] = Json::parse(value);
        write_file(file, config.dump(2));
    };
}

// The check is on the value as a float: 3.5e38 is past the largest float (about 3.4e38), and 1e-50
// is positive as a double but zero as a float. Cases that append a number also check its spelling,
// such as 1e+300 for 1e300.
const std::string kBadEpsilon = "config.json: \"layer_norm_epsilon\" is not a positive number that fits a float";

// One row of the table: how to fill the pack's folder, and what loading it must give.
struct LayoutCase {
    const char* name;
    // Gets the path of a folder that does not exist yet; a function that does nothing leaves it
    // missing.
    std::function<void(const fs::path& folder)> build;
    std::string failure;         // the outermost message; empty when the pack loads
    // Looked for in the last link of the chain only. An empty text accepts any cause.
    std::string cause_contains;  // part of the cause's text
    // Checked only when the pack loads. No value means no prefix, which is not the same as the
    // empty prefix that an empty "source_prefix" gives.
    std::optional<std::string> prefix = std::nullopt;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class PackLayout : public ::testing::TestWithParam<LayoutCase> {
protected:
    // GoogleTest makes a new fixture for each case, so no case sees the files of another.
    TempDir packs;
};

TEST_P(PackLayout, LoadsOrFailsAsTheFolderSays) {
    const LayoutCase& c = GetParam();
    c.build(packs / "de_en");
    auto pack = load_pack(packs.path(), "de", "en");
    // An empty failure selects the loading branch, which returns early; the checks below it are
    // for packs that must fail.
    if (c.failure.empty()) {
        ASSERT_TRUE(pack) << pack.error().text();
        EXPECT_EQ(pack->key, "de_en");
        EXPECT_EQ(pack->prefix, c.prefix);
        ASSERT_TRUE(pack->translator && pack->source_tokenizer && pack->target_tokenizer);
        // Two separate objects, even when both are read from the one sentencepiece.model.
        EXPECT_NE(pack->source_tokenizer.get(), pack->target_tokenizer.get());
        return;
    }
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().message(), c.failure);
    // "Not installed" stands alone; "damaged" carries the library's failure.
    ASSERT_EQ(pack.error().chain().size(), c.failure == kNotInstalled ? 1u : 2u) << pack.error().text();
    // For "not installed" the last link is the message itself, and those cases look for an empty
    // text, so this holds for them trivially.
    EXPECT_NE(pack.error().chain().back().find(c.cause_contains), std::string::npos) << pack.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PackLayout,
    ::testing::Values(
        LayoutCase{"no folder", [](const fs::path&) {}, kNotInstalled, ""},
        LayoutCase{"everything but the model",
                   [](const fs::path& f) {
                       put_pack(f);
                       // The model alone decides whether a pack counts as installed: both
                       // tokenizers and the metadata are in place here, and the answer is still
                       // "not installed".
                       fs::remove_all(f / "model");
                       put_tokenizer(f, pack_materials().source, "source.spm");
                       put_tokenizer(f, pack_materials().target, "target.spm");
                       write_file(f / "metadata.json", R"({"source_prefix": "<2en>"})");
                   },
                   kNotInstalled, ""},
        LayoutCase{"a model file counts as present",
                   [](const fs::path& f) {
                       put_pack(f);
                       fs::remove_all(f / "model");
                       // Something named model is enough to get past the "not installed" answer;
                       // that it is no folder shows up later, as damage.
                       write_file(f / "model", "not a folder");
                   },
                   kDamaged, "model"},
        LayoutCase{"only sentencepiece.model", put_pack, "", ""},
        LayoutCase{"source.spm and target.spm",
                   [](const fs::path& f) {
                       put_pack(f);
                       // With the shared file gone, the pack can load only from the pair.
                       fs::remove(f / "sentencepiece.model");
                       put_tokenizer(f, pack_materials().source, "source.spm");
                       put_tokenizer(f, pack_materials().target, "target.spm");
                   },
                   "", ""},
        LayoutCase{"source.spm without target.spm beats sentencepiece.model",
                   [](const fs::path& f) {
                       put_pack(f);
                       // The good sentencepiece.model stays in place, yet the cause names
                       // target.spm: once source.spm is there, the load needs the pair and does
                       // not fall back.
                       put_tokenizer(f, pack_materials().source, "source.spm");
                   },
                   kDamaged, "target.spm"},
        LayoutCase{"no tokenizer",
                   [](const fs::path& f) {
                       put_pack(f);
                       fs::remove(f / "sentencepiece.model");
                   },
                   kDamaged, "sentencepiece.model"},
        LayoutCase{"a tokenizer that is no model",
                   [](const fs::path& f) {
                       put_pack(f);
                       write_file(f / "sentencepiece.model", "garbage");
                   },
                   kDamaged, ""},
        // Refused by its size before it is read (a sparse file: nothing is written).
        LayoutCase{"a tokenizer larger than 16 MiB",
                   [](const fs::path& f) {
                       put_pack(f);
                       // Just one byte past the limit, so a check that is loose by a byte fails
                       // this case.
                       fs::resize_file(f / "sentencepiece.model", kMaxTokenizerBytes + 1);
                   },
                   kDamaged, "sentencepiece.model: it is larger than 16 MiB"},
        // Special files in a pack are refused at once, never waited on.
        LayoutCase{"a tokenizer that is a FIFO",
                   [](const fs::path& f) {
                       put_pack(f);
                       fs::remove(f / "sentencepiece.model");
                       // A plain open for reading would block until some writer opens the FIFO,
                       // and none does here. A failed ASSERT returns from this lambda only: the
                       // failure is recorded, but the test body goes on.
                       ASSERT_EQ(::mkfifo((f / "sentencepiece.model").c_str(), 0600), 0);
                   },
                   kDamaged, "sentencepiece.model: Invalid argument (os error 22)"},
        LayoutCase{"model.bin a FIFO",
                   [](const fs::path& f) {
                       put_pack(f);
                       fs::remove(f / "model" / "model.bin");
                       ASSERT_EQ(::mkfifo((f / "model" / "model.bin").c_str(), 0600), 0);
                   },
                   kDamaged, "model.bin"},
        LayoutCase{"metadata.json a FIFO",
                   [](const fs::path& f) {
                       put_pack(f);
                       // mkfifo fails on a name that is taken, so this relies on put_pack writing
                       // no metadata.json. The pack must load without a prefix and without waiting
                       // for a writer.
                       ASSERT_EQ(::mkfifo((f / "metadata.json").c_str(), 0600), 0);
                   },
                   "", ""},
        LayoutCase{"an empty model folder",
                   [](const fs::path& f) {
                       put_pack(f);
                       fs::remove_all(f / "model");
                       // An empty folder still counts as a model that is present, hence "damaged"
                       // and not "not installed".
                       fs::create_directory(f / "model");
                   },
                   kDamaged, "model"},
        LayoutCase{"prefix", with_metadata(R"({"source_prefix": "<2en>", "other": 1})"), "", "", "<2en>"},
        LayoutCase{"prefix with white space around and escapes",
                   with_metadata(" \r\n\t{\"source_prefix\":\"\\u00e9\\n\"} \n"), "", "", "\u00e9\n"},
        LayoutCase{"empty prefix", with_metadata(R"({"source_prefix": ""})"), "", "", ""},
        LayoutCase{"prefix a number", with_metadata(R"({"source_prefix": 5})"), "", ""},
        LayoutCase{"prefix null", with_metadata(R"({"source_prefix": null})"), "", ""},
        LayoutCase{"no prefix key", with_metadata(R"({"prefix": "<2en>"})"), "", ""},
        LayoutCase{"not an object", with_metadata(R"(["<2en>"])"), "", ""},
        LayoutCase{"not JSON", with_metadata(R"({"source_prefix": "<2en>")"), "", ""},
        LayoutCase{"a number too large for a double", with_metadata(R"({"source_prefix": "<2en>", "n": 1e400})"), "", ""},
        LayoutCase{"text after the value", with_metadata(R"({"source_prefix": "<2en>"} x)"), "", ""},
        LayoutCase{"byte-order mark", with_metadata("\xEF\xBB\xBF{\"source_prefix\": \"<2en>\"}"), "", ""},
        LayoutCase{"invalid UTF-8 in the prefix", with_metadata("{\"source_prefix\": \"\xff\"}"), "", ""},
        LayoutCase{"metadata nested to the limit",
                   with_metadata(R"({"x": )" + testing::nested_arrays(kMaxJsonDepth - 1) + R"(, "source_prefix": "<2en>"})"),
                   "", "", "<2en>"},
        LayoutCase{"metadata nested one past the limit",
                   with_metadata(R"({"x": )" + testing::nested_arrays(kMaxJsonDepth) + R"(, "source_prefix": "<2en>"})"),
                   "", ""},
        LayoutCase{"metadata with a NUL after the value", with_metadata(std::string("{\"source_prefix\": \"<2en>\"}\0x", 28)),
                   "", ""},
        LayoutCase{"epsilon small and positive", with_config("layer_norm_epsilon", "1e-6"), "", ""},
        LayoutCase{"epsilon too large for a float", with_config("layer_norm_epsilon", "1e300"), kDamaged,
                   kBadEpsilon + ": 1e+300"},
        LayoutCase{"epsilon just past the largest float", with_config("layer_norm_epsilon", "3.5e38"), kDamaged, kBadEpsilon},
        LayoutCase{"epsilon negative", with_config("layer_norm_epsilon", "-1e-5"), kDamaged, kBadEpsilon + ": -1e-05"},
        LayoutCase{"epsilon zero", with_config("layer_norm_epsilon", "0"), kDamaged, kBadEpsilon + ": 0"},
        LayoutCase{"epsilon zero as a float", with_config("layer_norm_epsilon", "1e-50"), kDamaged, kBadEpsilon},
        LayoutCase{"epsilon a text", with_config("layer_norm_epsilon", R"("1e-5")"), kDamaged,
                   "config.json: \"layer_norm_epsilon\" is not a number"},
        LayoutCase{"config.json nested to the limit", with_config("x", testing::nested_arrays(kMaxJsonDepth - 1)), "", ""},
        LayoutCase{"config.json nested one past the limit", with_config("x", testing::nested_arrays(kMaxJsonDepth)),
                   kDamaged, "config.json is not valid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
        LayoutCase{"metadata.json is a folder",
                   [](const fs::path& f) {
                       put_pack(f);
                       fs::create_directory(f / "metadata.json");
                   },
                   "", ""}));

// The sentencepiece.model from put_pack is still there, so this also shows that the pair is used
// ahead of it.
TEST(PackLoading, SeparateTokenizersComeFromTheirOwnFiles) {
    TempDir packs;
    put_pack(packs / "de_en");
    put_tokenizer(packs / "de_en", pack_materials().source, "source.spm");
    put_tokenizer(packs / "de_en", pack_materials().target, "target.spm");
    auto pack = load_pack(packs.path(), "de", "en");
    ASSERT_TRUE(pack) << pack.error().text();
    // PieceToId answers with the unknown id for a piece outside the vocabulary, so IsUnknown tells
    // whether the tokenizer has the piece. The source side must know <src> and not <tgt>; one file
    // loaded for both sides could not pass all three checks.
    EXPECT_FALSE(pack->source_tokenizer->IsUnknown(pack->source_tokenizer->PieceToId("<src>")));
    EXPECT_TRUE(pack->source_tokenizer->IsUnknown(pack->source_tokenizer->PieceToId("<tgt>")));
    EXPECT_FALSE(pack->target_tokenizer->IsUnknown(pack->target_tokenizer->PieceToId("<tgt>")));
}

TEST(PackLoading, CodesCannotLeaveThePacksFolder) {
    TempDir root;
    // A complete pack right where packs/../outside_en leads, so a load that followed the code out
    // of the folder would succeed and fail the test.
    put_pack(root / "outside_en");
    fs::create_directory(root / "packs");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"../outside", "en"},
                                                                                   {"/etc", "en"}}) {
        // The second pair tries an absolute path: appending "/etc_en" to a std::filesystem::path
        // replaces the whole path instead of extending it.
        auto pack = load_pack(root / "packs", from, to);
        ASSERT_FALSE(pack);
        EXPECT_EQ(pack.error().text(), "the " + from + "\u2192" + to + " language pack is not installed");
    }
}

// File names are bytes: a pack translates in any folder the system allows.
TEST(PackLoading, APackTranslatesInAFolderOfAnyName) {
    TempDir root;
    // Two names that are not valid UTF-8, one that is, and one with control characters.
    for (const std::string name : {"packs\xff", "Fr\xFChling", "M\xC3\xA4rz", "tab\tand\nline"}) {
        SCOPED_TRACE(json_text_with_byte_escapes(Json(name)));
        const fs::path packs = root / name;
        install_copy_pack(packs, "de", "en", "<2en>");
        PackCache cache(packs);
        auto translated = translate_with_pack(cache, "Hallo Welt.", "de", "en");
        ASSERT_TRUE(translated) << translated.error().text();
        // The copy pack gives back its input, so the result shows both the prefix put in front and
        // the text unchanged.
        EXPECT_EQ(*translated, "<2en> Hallo Welt.");
    }
}

// Under a Latin-1 file name encoding, a damaged pack's message names its
// folder as every message does: whether the program or a library says it.
TEST(PackLoading, ADamagedPackNamesItsFolderOneWay) {
    TempDir root;
    const fs::path packs = root / "Fr\xFChling";
    const std::string shown = root.path().string() + "/Fr\u00FChling/de_en";
    struct Case {
        const char* what;
        const char* removed;  // from a complete pack
        std::string cause;
    };
    const Case cases[] = {
        {"no tokenizer", "sentencepiece.model",
         shown + "/sentencepiece.model: No such file or directory (os error 2)"},
        {"no model.bin", "model/model.bin",
         "the model folder " + shown + "/model has no model.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from a complete pack; otherwise the file removed by the first case
        // could still be missing in the second.
        fs::remove_all(packs);
        put_pack(packs / "de_en");
        fs::remove(packs / "de_en" / c.removed);
        testing::ScopedEnv latin1("G_FILENAME_ENCODING", "ISO-8859-1");
        // An empty slot for the thread to fill. The join comes before the first read, so no lock
        // is needed.
        std::optional<Result<LoadedPack>> pack;
        // GLib reads the encoding once per thread.
        std::thread([&] { pack = load_pack(packs, "de", "en"); }).join();
        ASSERT_FALSE(*pack);
        EXPECT_EQ(pack->error().text(), kDamaged + ": " + c.cause + kRemedy);
    }
}

// A translator that notes in a shared log when its pack is closed.
class ClosingTranslator final : public PackTranslator {
public:
    // The key is what goes into the log, so the log reads as the order in which packs were closed.
    ClosingTranslator(std::string key, std::shared_ptr<std::vector<std::string>> closed)
        : key_(std::move(key)), closed_(std::move(closed)) {}
    // The pack owns its translator through a unique_ptr, so moving a pack into the cache logs
    // nothing; only its end does.
    ~ClosingTranslator() override { closed_->push_back(key_); }
    Result<std::vector<nmt::TranslationResult>> translate_batch(const PieceBatch&,
                                                                const nmt::TranslationOptions&) override {
        // The cache tests open and close packs but never translate with them.
        return Error("not used");
    }

private:
    std::string key_;
    // Shared because the fixture's own pointer to the log is destroyed before its cache: packs
    // still open at that point write to the log after the fixture has let go of it.
    std::shared_ptr<std::vector<std::string>> closed_;
};

class PackCacheTest : public ::testing::Test {
protected:
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& pack : cache.open_packs) out.push_back(pack.key);
        return out;
    }
    // The pointer leads into open_packs and is good only while that pack stays open. On failure
    // this records the error and returns null, so the test goes on.
    LoadedPack* open(const std::string& from, const std::string& to) {
        auto pack = cache.open_pack(from, to);
        EXPECT_TRUE(pack) << pack.error().text();
        return pack ? *pack : nullptr;
    }
    // Puts a pack that was not read from disk into the cache.
    void add_logged_pack(const std::string& key) {
        // Only the key and the translator are set, enough for the pack to be found and closed. It
        // goes in at the most recently used end without passing through open_pack, so nothing is
        // closed to make room; the tests add three at most.
        LoadedPack pack;
        pack.key = key;
        pack.translator = std::make_unique<ClosingTranslator>(key, closed);
        cache.open_packs.push_back(std::move(pack));
    }

    // Declared before the cache, which is built from its path, and so also destroyed after it.
    TempDir packs;
    PackCache cache{packs.path()};
    std::shared_ptr<std::vector<std::string>> closed = std::make_shared<std::vector<std::string>>();
};

TEST_F(PackCacheTest, KeepsTheThreeMostRecentlyUsedPacks) {
    for (const char* key : {"de_en", "en_de", "fr_en", "en_fr"}) put_pack(packs / key);
    put_pack(packs / "es_en");
    // The model is still there, so this pack counts as installed but damaged, unlike it_en below,
    // which has no folder at all.
    fs::remove(packs / "es_en" / "sentencepiece.model");

    LoadedPack* a = open("de", "en");
    LoadedPack* b = open("en", "de");
    LoadedPack* c = open("fr", "en");
    EXPECT_EQ(keys(), (std::vector<std::string>{"de_en", "en_de", "fr_en"}));

    // Used again: found without reading the disk, and moved to the end.
    fs::remove_all(packs / "de_en");
    // The same address means the same open pack, not a second copy of it.
    EXPECT_EQ(open("de", "en"), a);
    EXPECT_EQ(keys(), (std::vector<std::string>{"en_de", "fr_en", "de_en"}));

    // A fourth pack that fails to load changes nothing.
    auto damaged = cache.open_pack("es", "en");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "the es\u2192en language pack is damaged");
    auto missing = cache.open_pack("it", "en");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "the it\u2192en language pack is not installed");
    EXPECT_EQ(keys(), (std::vector<std::string>{"en_de", "fr_en", "de_en"}));

    // A fourth pack that loads closes the least recently used one.
    LoadedPack* d = open("en", "fr");
    // The order was en_de, fr_en, de_en, so en_de goes. Had the second use of de_en not moved it
    // to the end, de_en would have been closed instead.
    EXPECT_EQ(keys(), (std::vector<std::string>{"fr_en", "de_en", "en_fr"}));
    // Moving packs within the list and closing others must leave the rest at their old addresses,
    // since callers hold plain pointers to them. b pointed to the closed en_de, so it is not
    // compared.
    EXPECT_EQ(&cache.open_packs.front(), c);
    EXPECT_EQ(&*std::next(cache.open_packs.begin()), a);
    EXPECT_EQ(&cache.open_packs.back(), d);
    (void)b;
}

TEST_F(PackCacheTest, ClosesTheOldestOnlyAfterTheNewPackLoaded) {
    for (const char* key : {"a_en", "b_en", "c_en"}) add_logged_pack(key);
    // No d_en folder exists yet, so the load fails with the cache full. The empty log then shows
    // that no pack was closed in advance to make room.
    ASSERT_FALSE(cache.open_pack("d", "en"));
    EXPECT_TRUE(closed->empty());

    put_pack(packs / "d_en");
    open("d", "en");
    // a_en was added first and not used since, so it is the one to go once d_en has loaded.
    EXPECT_EQ(*closed, (std::vector<std::string>{"a_en"}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"b_en", "c_en", "d_en"}));
}

TEST_F(PackCacheTest, ClearClosesEveryPackOldestFirst) {
    for (const char* key : {"a_en", "b_en", "c_en"}) add_logged_pack(key);
    // a_en has no folder on disk, so this succeeds only if the open pack is found by its key.
    open("a", "en");  // now the most recently used
    cache.clear();
    // The order needs checking because a standard container's own clear() does not promise one.
    EXPECT_EQ(*closed, (std::vector<std::string>{"b_en", "c_en", "a_en"}));
    EXPECT_TRUE(cache.open_packs.empty());
    // Clearing drops the packs but keeps the folder they come from, so the cache stays usable.
    EXPECT_EQ(cache.packs_dir, packs.path());

    // The next use reads the pack from disk again.
    put_pack(packs / "a_en");
    EXPECT_NE(open("a", "en"), nullptr);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a_en"}));
}

}  // namespace
}  // namespace quorvel
