/*
 * Checks how the download manifest is parsed, validated and searched, and where its entries are
 * installed. The compiled-in manifest is reached through manifest() and packs_for_language(),
 * while hand-made texts go through parse_manifest(), which gives either a manifest or an error
 * text. Those texts probe two layers: first that the required keys exist with the right types,
 * then that the values of well-formed entries are acceptable. The last test works in a temporary
 * folder with the first compiled-in pack, so it rests on the pack order that the first test pins.
 */
#include "models/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "fakes/fake_platform.hpp"
#include "support/deep_json.hpp"

namespace quorvel {
namespace {

// Keeps the order of the packs, so a comparison with the result fixes the order of a look-up as
// well as its content. A pack from "de" to "en" becomes "de_en". The pointers are followed
// unchecked and must not be null.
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
    // The vectors are compared in order: German lists de_en first, the other two-way languages
    // list the pack from English first. Six languages with two packs and Arabic with one make up
    // the thirteen packs. English, codes in capitals, unknown codes and the empty code give an
    // empty list, not an error.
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

// Parentheses are needed here: with braces the two arguments would become a string of two
// characters instead of 64 times 'a', which passes as a hexadecimal digest.
const std::string kDigest(64, 'a');

TEST(Manifest, ParseRequiresEveryKeyWithItsType) {
    // A fragment without outer braces, so that a case can put it in front of a packs list or leave
    // the list out.
    const std::string asset = R"("quorvel": {"url": "https://x", "size": 1, "sha256": ")" + kDigest + R"("})";
    EXPECT_TRUE(parse_manifest("{" + asset + R"(, "packs": []})"));
    // Unknown keys are skipped, however they nest up to the readers' bound.
    const auto with_extra = [&](std::size_t levels) {
        // The value of "x" already lies inside the root object, the packs array and the pack
        // object. Those three levels are why kMaxJsonDepth - 3 nested arrays just reach the bound
        // and kMaxJsonDepth - 2 pass it. The unknown key comes first, so the reader has to skip it
        // before it meets the keys it needs.
        return "{" + asset + R"(, "packs": [{"x": )" + testing::nested_arrays(levels) +
               R"(, "from": "de", "to": "en", "size": 1, "sha256": ")" + kDigest + R"(", "url": "https://u"}]})";
    };
    EXPECT_TRUE(parse_manifest(with_extra(kMaxJsonDepth - 3)));
    // Some entries also carry a one-character digest, yet the missing key or wrong type is what
    // gets reported, so structure is judged before values. In the last case the text before the
    // NUL is 135 bytes long, hence column 136; the explicit length of 1 keeps the NUL in the
    // string.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"{" + asset + "}", "missing field `packs`"},
        {R"({"packs": []})", "missing field `quorvel`"},
        {"{" + asset + R"(, "packs": [{"from": "de", "to": "en", "size": 1, "sha256": "a"}]})", "missing field `url`"},
        {"{" + asset + R"(, "packs": [{"from": "de", "to": "en", "size": "1", "sha256": "a", "url": "u"}]})",
         "invalid type"},
        {"{" + asset + R"(, "packs": [{"from": "de", "to": "en", "size": -1, "sha256": "a", "url": "u"}]})",
         "invalid type"},
        {with_extra(kMaxJsonDepth - 2), "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
        {"{" + asset + R"(, "packs": []})" + std::string("\0", 1), "unexpected NUL byte at line 1 column 136"},
    };
    for (const auto& [text, message] : bad) {
        auto parsed = parse_manifest(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().text().find(message), std::string::npos) << parsed.error().text();
    }
}

// Each entry is checked before anything uses it; the compiled-in manifest passes (above).
TEST(Manifest, EntriesAreCheckedBeforeUse) {
    const std::string good_url = "https://packs.example/de_en.zip";
    // Puts the pack under test behind a good one, so its errors must name packs[1]. Building the
    // text through Json escapes control characters, which makes the document valid JSON; the
    // character then reaches the url check instead of being refused as a raw byte.
    const auto text = [&](const std::string& model_url, const std::string& model_digest, const std::string& from,
                          const std::string& to, const std::string& url, const std::string& digest) {
        Json pack = {{"from", from}, {"to", to}, {"size", 1}, {"sha256", digest}, {"url", url}};
        Json root = {{"quorvel", {{"url", model_url}, {"size", 1}, {"sha256", model_digest}}},
                     {"packs", Json::array({Json{{"from", "en"}, {"to", "de"}, {"size", 1}, {"sha256", kDigest},
                                                 {"url", good_url}},
                                            pack})}};
        return root.dump();
    };
    // A digest of '0' and 63 times 'A' together with an "HTTPS" scheme shows that neither check
    // depends on letter case.
    std::string upper(64, 'A');
    upper[0] = '0';
    auto accepted = parse_manifest(text("HTTPS://x/m", upper, "de", "en", good_url, kDigest));
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->quorvel.sha256, upper) << "a digest in capitals is kept as written";

    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // A case departs from an acceptable text in one argument, so the expected error has a single
    // cause. The digests with 'z' or a space keep their 64 characters and can fail on content
    // alone, while substr(2) leaves 62 hexadecimal digits and fails on length.
    const Case cases[] = {
        {"a NUL in a pack's url", text("https://x/m", kDigest, "de", "en", good_url + std::string("\0.evil", 6), kDigest),
         "packs[1]: url holds a control character"},
        {"a NUL in the model's url", text("https://x/m" + std::string("\0", 1), kDigest, "de", "en", good_url, kDigest),
         "quorvel: url holds a control character"},
        {"a carriage return", text("https://x/m", kDigest, "de", "en", good_url + "\r\nX: y", kDigest),
         "packs[1]: url holds a control character"},
        {"an escape", text("https://x/m", kDigest, "de", "en", good_url + "\x1b[2J", kDigest),
         "packs[1]: url holds a control character"},
        {"plain http", text("https://x/m", kDigest, "de", "en", "http://packs.example/de_en.zip", kDigest),
         "packs[1]: url is not an https address"},
        {"the model by ftp", text("ftp://x/m", kDigest, "de", "en", good_url, kDigest),
         "quorvel: url is not an https address"},
        {"a path for a url", text("https://x/m", kDigest, "de", "en", "/etc/passwd", kDigest),
         "packs[1]: url is not an https address"},
        {"a target that climbs out", text("https://x/m", kDigest, "de", "../../x", good_url, kDigest),
         "packs[1]: unsupported language '../../x'"},
        {"a source with a slash", text("https://x/m", kDigest, "de/en", "en", good_url, kDigest),
         "packs[1]: unsupported language 'de/en'"},
        {"a code in capitals", text("https://x/m", kDigest, "DE", "en", good_url, kDigest),
         "packs[1]: unsupported language 'DE'"},
        {"an empty code", text("https://x/m", kDigest, "", "en", good_url, kDigest), "packs[1]: unsupported language ''"},
        {"an unknown language", text("https://x/m", kDigest, "xx", "en", good_url, kDigest),
         "packs[1]: unsupported language 'xx'"},
        {"a short digest", text("https://x/m", kDigest, "de", "en", good_url, kDigest.substr(2)),
         "packs[1]: sha256 is not 64 hexadecimal digits"},
        {"a digest that is no hex", text("https://x/m", std::string(64, 'z'), "de", "en", good_url, kDigest),
         "quorvel: sha256 is not 64 hexadecimal digits"},
        {"a digest with a space", text("https://x/m", kDigest, "de", "en", good_url, " " + kDigest.substr(1)),
         "packs[1]: sha256 is not 64 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_manifest(c.text);
        ASSERT_FALSE(parsed) << c.name;
        // The whole message must match here, including the prefix that tells which entry is at
        // fault.
        EXPECT_EQ(parsed.error().text(), c.error) << c.name;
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
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // next check. One byte is enough, since its content is not examined.
    std::ofstream(pack_folder(dir.path(), de_en) / "model") << "x";
    EXPECT_TRUE(pack_installed(dir.path(), de_en)) << "a file named model counts";
}

}  // namespace
}  // namespace quorvel
