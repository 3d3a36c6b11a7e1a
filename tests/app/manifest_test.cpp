#include "models/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "fakes/fake_platform.hpp"
#include "support/deep_json.hpp"

namespace quorvel {
namespace {

std::vector<std::string> pairs(const std::vector<const Pack*>& packs) {
    std::vector<std::string> out;
    for (const Pack* p : packs) out.push_back(p->from + "_" + p->to);
    return out;
}

TEST(Manifest, CompiledInTextHasTheModelAndThirteenPacks) {
    const Manifest& m = manifest();
    EXPECT_EQ(m.quorvel.size, 16'919'407u);
    ASSERT_EQ(m.packs.size(), 13u);
    EXPECT_EQ(m.packs[0].from + m.packs[0].to, "deen");
    EXPECT_EQ(m.packs[0].size, 150'512'831u);
    EXPECT_EQ(m.packs[12].from + m.packs[12].to, "enar");
    for (const Pack& p : m.packs) {
        EXPECT_EQ(p.url.rfind("https://", 0), 0u) << p.url;
        EXPECT_EQ(p.sha256.size(), 64u);
    }
    EXPECT_EQ(&manifest(), &m) << "parsed once and shared";
}

TEST(Manifest, PacksForEveryLanguage) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"en", {}},
        {"de", {"de_en", "en_de"}},
        {"fr", {"en_fr", "fr_en"}},
        {"es", {"en_es", "es_en"}},
        {"it", {"en_it", "it_en"}},
        {"nl", {"en_nl", "nl_en"}},
        {"pl", {"en_pl", "pl_en"}},
        {"ar", {"en_ar"}},
        {"EN", {}},
        {"DE", {}},
        {"xx", {}},
        {"", {}},
    };
    for (const auto& [code, expected] : table) EXPECT_EQ(pairs(packs_for_language(code)), expected) << code;
}

TEST(Manifest, ParseRequiresEveryKeyWithItsType) {
    const std::string asset = R"("quorvel": {"url": "https://x", "size": 1, "sha256": "ab"})";
    EXPECT_TRUE(parse_manifest("{" + asset + R"(, "packs": []})"));
    // Unknown keys are skipped, however they nest up to the readers' bound.
    const auto with_extra = [&](std::size_t levels) {
        return "{" + asset + R"(, "packs": [{"x": )" + testing::nested_arrays(levels) +
               R"(, "from": "de", "to": "en", "size": 1, "sha256": "a", "url": "u"}]})";
    };
    EXPECT_TRUE(parse_manifest(with_extra(kMaxJsonDepth - 3)));
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"{" + asset + "}", "missing field `packs`"},
        {R"({"packs": []})", "missing field `quorvel`"},
        {"{" + asset + R"(, "packs": [{"from": "de", "to": "en", "size": 1, "sha256": "a"}]})", "missing field `url`"},
        {"{" + asset + R"(, "packs": [{"from": "de", "to": "en", "size": "1", "sha256": "a", "url": "u"}]})",
         "invalid type"},
        {"{" + asset + R"(, "packs": [{"from": "de", "to": "en", "size": -1, "sha256": "a", "url": "u"}]})",
         "invalid type"},
        {with_extra(kMaxJsonDepth - 2), "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
        {"{" + asset + R"(, "packs": []})" + std::string("\0", 1), "unexpected NUL byte at line 1 column 74"},
    };
    for (const auto& [text, message] : bad) {
        auto parsed = parse_manifest(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().text().find(message), std::string::npos) << parsed.error().text();
    }
}

TEST(InstallLocations, PathsAndTheInstalledTest) {
    testing::TempDir dir;
    const Pack& de_en = manifest().packs[0];
    EXPECT_EQ(pack_folder(dir.path(), de_en), dir.path() / "packs" / "de_en");
    EXPECT_EQ(model_file_path(dir.path()), dir.path() / "quorvel.nmod");

    EXPECT_FALSE(pack_installed(dir.path(), de_en));
    std::filesystem::create_directories(pack_folder(dir.path(), de_en));
    EXPECT_FALSE(pack_installed(dir.path(), de_en)) << "a folder without model is not installed";
    std::ofstream(pack_folder(dir.path(), de_en) / "model") << "x";
    EXPECT_TRUE(pack_installed(dir.path(), de_en)) << "a file named model counts";
}

}  // namespace
}  // namespace quorvel
