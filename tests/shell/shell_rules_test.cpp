// The shell's rules that need no display: serving the compiled-in pages,
// the content security policy, the permission table, the bridge's wire
// format and the compiled-in configuration.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include "app/app_fixture.hpp"
#include "app/commands.hpp"
#include "audio/wav_bytes.hpp"
#include "fakes/scripted_engine.hpp"
#include "fakes/fake_platform.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/permissions.hpp"
#include "shell/protocol.hpp"
#include "shell/x11_hotkeys.hpp"
#include "support/deep_json.hpp"

namespace quorvel::shell {
namespace {

// Has no script-src on purpose of the checks below: every script-src seen in a served page was
// added by the shell. The configuration test holds the compiled-in policy to this same text, so
// the two must change together.
const std::string kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Reads a page file from the source tree as the reference for what the shell serves. Binary mode
// keeps the bytes exact for comparing and hashing. A missing file is recorded as a failure but
// does not stop the test; the caller then gets an empty string.
std::string frontend_file(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/frontend/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Computed here independently of the build step: "'sha256-" + Base64(SHA-256) + "'".
std::string expected_hash_source(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    // Each round turns three bytes into four characters. The 32 bytes of the digest need eleven
    // rounds, and the last one, at i = 30, has only two bytes left.
    for (unsigned i = 0; i < length; i += 3) {
        // Packs three bytes into 24 bits, the first byte highest. Bytes past the end count as
        // zero, which also keeps the reads inside the digest.
        const unsigned n = (digest[i] << 16) | ((i + 1 < length ? digest[i + 1] : 0) << 8) | (i + 2 < length ? digest[i + 2] : 0);
        base64 += alphabet[(n >> 18) & 63];
        base64 += alphabet[(n >> 12) & 63];
        // A character made of no digest bits at all is written as '='. For 32 bytes the third
        // character of the last group still carries bits and only the fourth is padding, so the
        // text is 44 characters long.
        base64 += i + 1 < length ? alphabet[(n >> 6) & 63] : '=';
        base64 += i + 2 < length ? alphabet[n & 63] : '=';
    }
    return "'sha256-" + base64 + "'";
}

// directive -> sources, from a header "a x y; b z".
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& header) {
    std::map<std::string, std::vector<std::string>> out;
    std::stringstream pieces(header);
    std::string piece;
    // The blank after each semicolon stays in the piece, and reading by words below drops it. A
    // blank piece would still be entered, under an empty name, so a stray separator shows up in
    // the directive count.
    while (std::getline(pieces, piece, ';')) {
        std::stringstream words(piece);
        std::string name, word;
        words >> name;
        // The map would merge the sources of a repeated directive into one entry and hide the
        // repetition, so it is reported here, before the entry is made.
        EXPECT_FALSE(out.count(name)) << "directive twice: " << name;
        auto& sources = out[name];
        while (words >> word) sources.push_back(word);
    }
    return out;
}

// ---- serving ----

struct ServeCase {
    // Also becomes the suffix of the generated test's name, so it must be unique in the list and
    // hold only letters, digits and underscores.
    std::string name;
    std::string request;
    std::string served_file;  // file of frontend/ whose bytes come back
    std::string content_type;
    // True where the answer is an HTML page. Scripts and style sheets are expected to come back
    // without the policy header.
    bool has_policy;
};
// GoogleTest finds this by argument-dependent lookup and prints the case by its name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class ServeTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeTest, AnswersFromTheTable) {
    const ServeCase& c = GetParam();
    // Static, so the table is built once and shared by all the cases, none of which may change it.
    static const AssetTable table = compiled_assets();
    const AssetResponse response = serve_asset(table, c.request, kPolicy);
    // Holds for the fallback cases too: a request for a file that does not exist is answered with
    // the main page and status 200, not with an error.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, frontend_file(c.served_file));
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.csp.has_value(), c.has_policy);
}

// The cases follow the lookup through its fallbacks. Query and fragment are cut and percent
// escapes decoded, in either letter case; then the path is tried as it stands, then with ".html"
// added ("/widget" gives widget.html), and at last index.html answers. Dot-dot segments are not
// resolved, so "/assets/../widget.html" yields the main page and not the widget's.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServeTest,
    ::testing::Values(
        ServeCase{"root", "/", "index.html", "text/html", true},
        ServeCase{"empty", "", "index.html", "text/html", true},
        ServeCase{"main_page", "/index.html", "index.html", "text/html", true},
        ServeCase{"query_and_fragment", "/index.html?x=1&y=%20#top", "index.html", "text/html", true},
        ServeCase{"html_fallback", "/widget", "widget.html", "text/html", true},
        ServeCase{"widget_page", "/widget.html", "widget.html", "text/html", true},
        ServeCase{"script", "/assets/main-BnIBlGSp.js", "assets/main-BnIBlGSp.js", "text/javascript", false},
        ServeCase{"bridge_percent_escaped", "/assets/event%2DRshfDNcB%2ejs", "assets/event-RshfDNcB.js",
                  "text/javascript", false},
        ServeCase{"widget_script", "/assets/widget-a3JR1Vew.js", "assets/widget-a3JR1Vew.js", "text/javascript", false},
        ServeCase{"style", "/assets/main-GwTUsy2A.css", "assets/main-GwTUsy2A.css", "text/css", false},
        ServeCase{"widget_style", "/assets/widget-DFDit3SY.css", "assets/widget-DFDit3SY.css", "text/css", false},
        ServeCase{"missing_script_gets_main_page_as_html", "/assets/missing.js", "index.html", "text/html", true},
        ServeCase{"dot_dot_segments_match_nothing", "/assets/../widget.html", "index.html", "text/html", true},
        ServeCase{"escaped_dot_dot", "/%2e%2e/%2e%2e/etc/passwd", "index.html", "text/html", true},
        ServeCase{"folder_with_slash", "/assets/", "index.html", "text/html", true}),
    [](const auto& info) { return info.param.name; });

TEST(Assets, TableHoldsExactlyTheSevenPageFilesAsBrotliStreams) {
    const AssetTable table = compiled_assets();
    // Listed in byte order, capitals before small letters, because the comparison at the end
    // checks the order of the table's iteration as well as its contents. A new page file has to go
    // in at its sorted place.
    const std::vector<std::string> keys{"/assets/event-RshfDNcB.js", "/assets/main-BnIBlGSp.js",
                                        "/assets/main-GwTUsy2A.css", "/assets/widget-DFDit3SY.css",
                                        "/assets/widget-a3JR1Vew.js", "/index.html", "/widget.html"};
    std::vector<std::string> stored;
    for (const auto& [key, stream] : table.streams) {
        stored.push_back(key);
        auto plain = brotli_decompress(stream);
        ASSERT_TRUE(plain) << key;
        // Keys begin with a slash and file names under frontend/ do not, so "/index.html" is
        // compared with "index.html".
        EXPECT_EQ(*plain, frontend_file(key.substr(1))) << key;
        // Compression must not blow a file up. The 16 bytes of slack leave room for the stream's
        // own overhead on a file too small to shrink.
        EXPECT_LT(stream.size(), plain->size() + 16) << key;
    }
    EXPECT_EQ(stored, keys);
    // Both pages need an entry even though it is empty, since at() throws on a missing key. Empty
    // lists mean that no page adds hashes of its own to script-src.
    EXPECT_TRUE(table.page_hashes.at("/index.html").empty());
    EXPECT_TRUE(table.page_hashes.at("/widget.html").empty());
}

TEST(Assets, CorruptStreamCountsAsAbsentAndAnEmptyTableAnswers500) {
    AssetTable table = compiled_assets();
    // A copy, not a reference, because the entry it comes from is overwritten twice below and the
    // second damage starts again from the intact stream.
    const std::string good = table.streams.at("/widget.html");
    table.streams["/widget.html"] = good.substr(0, good.size() / 2);  // truncated
    // A stream that does not decompress is treated like a missing key, so the lookup goes on to
    // index.html and the page's damaged content is never served in part.
    EXPECT_EQ(serve_asset(table, "/widget.html", kPolicy).body, frontend_file("index.html"));
    table.streams["/widget.html"] = good + "x";  // trailing bytes after the stream
    EXPECT_EQ(serve_asset(table, "/widget.html", kPolicy).body, frontend_file("index.html"));

    // Takes away the last fallback, which leaves the 500 answer as the only outcome for a path
    // that matches nothing.
    table.streams.erase("/index.html");
    const AssetResponse missing = serve_asset(table, "/no%20such/file.js?q", kPolicy);
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.content_type, "text/plain");
    // The message names the path as it was looked up: the escape "%20" has become a space, the
    // query is gone and the leading slash is dropped.
    EXPECT_EQ(missing.body, "asset not found: no such/file.js");
    EXPECT_FALSE(missing.csp);
}

TEST(Assets, ContentTypeComesFromTheContentBeforeTheExtension) {
    // Leading blanks are skipped before looking for markup. This is why a missing script answered
    // with the main page is labelled as HTML despite the ".js" in the request.
    EXPECT_EQ(content_type_for("/a.js", "  <!DOCTYPE html><p>"), "text/html");
    // The three bytes are the UTF-8 byte order mark, which is skipped as well, and the tag is
    // recognised in capitals.
    EXPECT_EQ(content_type_for("/a.css", "\xEF\xBB\xBF<HTML>"), "text/html");
    // Extensions are compared without regard to letter case, and ".mjs" counts as a script like
    // ".js".
    EXPECT_EQ(content_type_for("/a.MJS", "export {}"), "text/javascript");
    EXPECT_EQ(content_type_for("/a.Css", "body{}"), "text/css");
    EXPECT_EQ(content_type_for("/page.html", "plain"), "text/html");
    // With neither markup nor a known extension, the type falls back to plain bytes.
    EXPECT_EQ(content_type_for("/blob", "plain"), "application/octet-stream");
}

// ---- content security policy ----

TEST(Policy, PagesGetTheConfiguredPolicyPlusTheThreeScriptHashes) {
    const AssetTable table = compiled_assets();
    // The order is main, event, widget, which differs from the table's key order. Both the stored
    // list and the header are compared in this order, so it is part of what is checked.
    const std::vector<std::string> expected_hashes{expected_hash_source(frontend_file("assets/main-BnIBlGSp.js")),
                                                   expected_hash_source(frontend_file("assets/event-RshfDNcB.js")),
                                                   expected_hash_source(frontend_file("assets/widget-a3JR1Vew.js"))};
    EXPECT_EQ(table.script_hashes, expected_hashes);
    // 53 is 8 characters of quote and "sha256-" prefix, 44 of Base64 and the closing quote.
    for (const std::string& hash : expected_hashes) EXPECT_EQ(hash.size(), 53u);

    // The third request matches no file and gets the main page, which shows that a fallback answer
    // carries the full policy too.
    for (const char* page : {"/index.html", "/widget.html", "/assets/nothing.js"}) {
        const auto response = serve_asset(table, page, kPolicy);
        ASSERT_TRUE(response.csp) << page;
        const auto policy = parse_policy(*response.csp);
        // Three configured directives plus the script-src that the shell adds.
        EXPECT_EQ(policy.size(), 4u) << *response.csp;
        EXPECT_EQ(policy.at("default-src"), (std::vector<std::string>{"'self'"}));
        EXPECT_EQ(policy.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
        EXPECT_EQ(policy.at("img-src"), (std::vector<std::string>{"'self'", "data:"}));
        // As the configured policy has no script-src, the new one starts with 'self' and the
        // hashes follow; without 'self' in it, the exact comparison fails.
        std::vector<std::string> script{"'self'"};
        script.insert(script.end(), expected_hashes.begin(), expected_hashes.end());
        EXPECT_EQ(policy.at("script-src"), script);
    }
}

struct PolicyCase {
    std::string name;
    std::string configured;
    std::vector<std::string> script_hashes;
    std::vector<std::string> page_hashes;
    // The whole expected header, compared character by character, so spacing and directive order
    // count.
    std::string header;
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PolicyBuilder : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyBuilder, Builds) {
    const PolicyCase& c = GetParam();
    EXPECT_EQ(build_csp(c.configured, c.script_hashes, c.page_hashes), c.header);
}

// The builder also tidies: repeated blanks and empty pieces vanish, and pieces are joined with ";
// ". With no hashes no script-src appears. Otherwise 'self' is added unless already there, after
// the sources that exist, then the script hashes, then the page hashes. Of a repeated directive
// the first is kept, which is also the one a browser obeys.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyBuilder,
    ::testing::Values(
        PolicyCase{"no_hashes_keeps_the_policy", "default-src 'self';  img-src  data: ", {}, {}, "default-src 'self'; img-src data:"},
        PolicyCase{"script_src_created", "default-src 'self'", {"'sha256-a'"}, {}, "default-src 'self'; script-src 'self' 'sha256-a'"},
        PolicyCase{"self_not_repeated", "script-src 'self' blob:", {"'sha256-a'"}, {"'sha256-b'"},
                   "script-src 'self' blob: 'sha256-a' 'sha256-b'"},
        PolicyCase{"self_appended_after_existing", "script-src blob:", {"'sha256-a'"}, {}, "script-src blob: 'self' 'sha256-a'"},
        PolicyCase{"empty_pieces_dropped", ";;default-src 'none';", {}, {}, "default-src 'none'"},
        PolicyCase{"first_of_a_repeated_directive_wins", "img-src a; img-src b", {}, {}, "img-src a"}),
    [](const auto& info) { return info.param.name; });

// ---- permission table ----

struct AclCase {
    std::string name;
    std::string command;
    std::string window;
    // Whether the calling page is the shell's own. It also picks the caller's URL in the test
    // body, so flag and address agree.
    bool local;
    Route route;
};
void PrintTo(const AclCase& c, std::ostream* os) { *os << c.name; }

class AclTest : public ::testing::TestWithParam<AclCase> {
protected:
    static const PermissionTable& table() {
        // Static because the caller gets a reference into it: the configuration has to outlive
        // this call, and it is built once for all the cases.
        static const ShellConfig config = build_app_context(compiled_assets());
        return config.permissions;
    }
};

TEST_P(AclTest, Routes) {
    const AclCase& c = GetParam();
    // The same label fills the first two fields of the caller, so these cases do not cover a
    // window and a webview with different labels.
    EXPECT_EQ(table().route(c.command, Caller{c.window, c.window, c.local, c.local ? "quorvel://localhost/index.html" : "https://example.org/"}),
              c.route);
}

// Names starting with "plugin:" need a grant that matches exactly, so another letter case or a
// trailing blank is refused. Other names from a local page go to the program's dispatcher even
// when unknown, as "Get_Status" shows, and it is left to answer them. A remote page is refused
// both kinds, and so is a plugin call from a window without a grant.
INSTANTIATE_TEST_SUITE_P(
    Calls, AclTest,
    ::testing::Values(
        AclCase{"listen_main", "plugin:event|listen", "main", true, Route::plugin},
        AclCase{"unlisten_widget", "plugin:event|unlisten", "widget", true, Route::plugin},
        AclCase{"dialog_open_widget", "plugin:dialog|open", "widget", true, Route::plugin},
        AclCase{"write_text_widget", "plugin:clipboard-manager|write_text", "widget", true, Route::plugin},
        AclCase{"window_title_read", "plugin:window|title", "main", true, Route::plugin},
        AclCase{"set_title_main", "plugin:window|set_title", "main", true, Route::refused},
        AclCase{"set_title_widget", "plugin:window|set_title", "widget", true, Route::refused},
        AclCase{"window_hide", "plugin:window|hide", "main", true, Route::refused},
        AclCase{"dialog_save", "plugin:dialog|save", "main", true, Route::refused},
        AclCase{"dialog_message", "plugin:dialog|message", "main", true, Route::refused},
        AclCase{"read_text", "plugin:clipboard-manager|read_text", "main", true, Route::refused},
        AclCase{"shortcut_register", "plugin:global-shortcut|register", "main", true, Route::refused},
        AclCase{"other_window", "plugin:event|listen", "settings", true, Route::refused},
        AclCase{"remote_plugin", "plugin:event|listen", "main", false, Route::refused},
        AclCase{"remote_own_command", "get_status", "main", false, Route::refused},
        AclCase{"own_command", "get_status", "widget", true, Route::own_command},
        AclCase{"unknown_own_command_goes_to_dispatcher", "Get_Status", "main", true, Route::own_command},
        AclCase{"letter_case", "plugin:Event|listen", "main", true, Route::refused},
        AclCase{"trailing_space", "plugin:event|listen ", "main", true, Route::refused}),
    [](const auto& info) { return info.param.name; });

TEST(Acl, GrantHoldsTheNinetyFourCommandsForBothWindows) {
    const ShellConfig config = build_app_context(compiled_assets());
    const auto& allowed = config.permissions.allowed();
    // Equals the sum of the per-plugin counts below, so granting or removing a command means
    // changing both.
    EXPECT_EQ(allowed.size(), 94u);
    std::map<std::string, int> per_plugin;
    for (const auto& [key, grants] : allowed) {
        // One grant each: the lines after it look only at the first, and a second could widen
        // access unseen.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"main", "widget"})) << key;
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_TRUE(grants[0].local);
        // Cuts the plugin's name out of the key: "plugin:" is 7 characters long, so in
        // "plugin:event|listen" the bar is at 12 and 5 characters from position 7 give "event".
        ++per_plugin[key.substr(7, key.find('|') - 7)];
    }
    const std::map<std::string, int> expected{{"app", 8},  {"event", 4},     {"image", 5},  {"menu", 22},
                                              {"path", 8}, {"resources", 1}, {"tray", 12},  {"webview", 4},
                                              {"window", 28}, {"clipboard-manager", 1}, {"dialog", 1}};
    EXPECT_EQ(per_plugin, expected);
}

TEST(Acl, UnknownPermissionFailsTheBuild) {
    const Json manifests = Json::parse(R"({"dialog": {"commands": ["open"], "default": ["open"]}})");
    // The control case: it differs from the next one only in the permission's name, so the
    // exception there is due to the unknown command and not to the shape of the input.
    EXPECT_NO_THROW(PermissionTable::resolve(manifests, {Json::parse(R"({"windows": ["main"], "permissions": ["dialog:allow-open"]})")}));
    EXPECT_THROW(PermissionTable::resolve(manifests, {Json::parse(R"({"windows": ["main"], "permissions": ["dialog:allow-save"]})")}),
                 std::runtime_error);
    // Here the plugin itself is absent from the manifests, which must fail in the same way as an
    // unknown command of a known plugin.
    EXPECT_THROW(PermissionTable::resolve(manifests, {Json::parse(R"({"windows": ["main"], "permissions": ["fs:default"]})")}),
                 std::runtime_error);
}

TEST(Acl, RefusalTexts) {
    EXPECT_EQ(not_allowed_message("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(not_found_message("nope"), "Command nope not found");
}

// ---- the bridge's wire format ----

TEST(Marshalling, PageCallsDecode) {
    auto call = decode_page_call(R"({"cmd":"translate_text","args":{"text":"Grüße \"du\"","from":"de","to":"en"}})");
    ASSERT_TRUE(call) << call.error().text();
    EXPECT_EQ(call->command, "translate_text");
    // The payload is one of two kinds, JSON for "args" and a byte vector for "bytes"; std::get on
    // the wrong kind would throw.
    ASSERT_TRUE(std::holds_alternative<Json>(call->payload));
    EXPECT_EQ(std::get<Json>(call->payload)["text"], "Grüße \"du\"");

    auto bytes = decode_page_call(R"({"cmd":"download","bytes":[0,255,7]})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t>{0, 255, 7}));

    auto no_args = decode_page_call(R"({"cmd":"get_status"})");
    ASSERT_TRUE(no_args);
    // A call without "args" decodes to an empty object and not to null, so that commands can look
    // up keys in it.
    EXPECT_EQ(std::get<Json>(no_args->payload), Json::object());

    // Refused in turn: no text, a message that is not an object, a command that is not a string,
    // byte values just outside 0 to 255 on both sides, bytes that are not a list, a repeated key
    // and text after the end.
    for (const char* bad : {"", "[]", R"({"cmd":3})", R"({"cmd":"a","bytes":[256]})", R"({"cmd":"a","bytes":[-1]})",
                            R"({"cmd":"a","bytes":"x"})", R"({"cmd":"a","cmd":"b"})", R"({"cmd":"a"} x)"})
        EXPECT_FALSE(decode_page_call(bad)) << bad;

    // A number too large for a double is the library's out-of-range error, not a parse error.
    auto overflow = decode_page_call(R"({"cmd":"translate_text","args":{"text":"x","n":1e400}})");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().text(), "malformed bridge message: number overflow parsing '1e400'");
}

// Messages nested past the readers' bound are malformed wherever the deep value
// sits, before anything copies it; so is a message with a NUL byte.
TEST(Marshalling, DeepOrNulMessagesAreMalformed) {
    using testing::nested_arrays;
    const std::string too_deep = "malformed bridge message: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    struct Case {
        std::string message;
        std::string error;  // empty: decoded
    };
    // The message object takes up one level itself, so kMaxJsonDepth - 1 arrays just fit and one
    // more is too deep. The text before the arrays is 30 characters long, which puts the offending
    // bracket at column 30 + kMaxJsonDepth. In the last case the object ends at column 33 and the
    // NUL is the 34th character. The deep value also sits under unknown and plugin commands, as
    // the bound applies before the command is looked at.
    const std::vector<Case> cases = {
        {R"({"cmd":"get_dictation","args":)" + nested_arrays(kMaxJsonDepth - 1) + "}", ""},
        {R"({"cmd":"get_dictation","args":)" + nested_arrays(kMaxJsonDepth) + "}",
         too_deep + " at line 1 column " + std::to_string(30 + kMaxJsonDepth)},
        {R"({"cmd":"get_dictation","args":)" + nested_arrays(100'000) + "}", too_deep},
        {R"({"cmd":"get_statuz","args":)" + nested_arrays(100'000) + "}", too_deep},
        {R"({"cmd":"set_target_language","args":{"code":)" + nested_arrays(100'000) + "}}", too_deep},
        {R"({"cmd":"plugin:event|emit","args":{"event":"x","payload":)" + nested_arrays(100'000) + "}}", too_deep},
        {R"({"cmd":"get_dictation","args":{"a":)" + nested_arrays(100'000) + R"(,"b":1}})", too_deep},
        {std::string(R"({"cmd":"get_dictation","args":{}})") + '\0' + "garbage",
         "malformed bridge message: unexpected NUL byte at line 1 column 34"},
    };
    for (const Case& c : cases) {
        auto call = decode_page_call(c.message);
        if (c.error.empty()) {
            ASSERT_TRUE(call) << call.error().text();
            EXPECT_EQ(std::get<Json>(call->payload), Json::parse(nested_arrays(kMaxJsonDepth - 1)));
        } else {
            // Only the first 80 characters are printed, as some messages hold 100,000 nested
            // arrays.
            ASSERT_FALSE(call) << c.message.substr(0, 80);
            // Compares just the beginning, so a case may leave out the position that ends the
            // error text.
            EXPECT_EQ(call.error().text().substr(0, c.error.size()), c.error) << c.message.substr(0, 80);
        }
    }
}

TEST(Marshalling, ArgumentErrorsReachThePageAsTheDispatcherWordsThem) {
    // Declared before the app so that it is destroyed after it.
    testing::FakePlatform fake;
    App app(fake.platform());
    // The test keeps its own share of the state, to see below that a command really changed it.
    auto dictation = std::make_shared<Dictation>();
    app.manage(dictation);

    // Takes a message the whole way from the page's text to the reply's text. The reply is written
    // through a captured reference, so this works only for commands that answer before
    // handle_invoke returns.
    auto run = [&](const std::string& message) {
        auto call = decode_page_call(message);
        EXPECT_TRUE(call);
        std::string reply;
        const std::string name = call->command;
        const bool handled = handle_invoke(
            app, CommandCall{CommandArgs(name, call->payload), Responder([&](bool ok, const Json& value) {
                                 reply = encode_reply(ok, value);
                             })});
        // False means that no command of that name exists; no reply has been written then, and the
        // marker keeps this apart from an empty one.
        return handled ? reply : "unhandled";
    };
    EXPECT_EQ(run(R"({"cmd":"set_target_language","args":{"code":"fr"}})"), R"({"ok":true,"value":null})");
    EXPECT_EQ(dictation->target_language.get(), "fr");
    EXPECT_EQ(run(R"({"cmd":"set_target_language","bytes":[1]})"),
              R"({"ok":false,"value":"invalid args `code` for command `set_target_language`: command set_target_language expected a value for key code but the IPC call used a bytes payload"})");
    EXPECT_EQ(run(R"({"cmd":"set_target_language"})"),
              R"({"ok":false,"value":"invalid args `code` for command `set_target_language`: command set_target_language missing required key code"})");
    // 72 characters reach exactly to the end of the command's name, so the wording after it is
    // left open. The mode is refused for its capital letter; the state's own spelling is "spoken".
    EXPECT_EQ(run(R"({"cmd":"set_dictation_mode","args":{"mode":"Spoken"}})").substr(0, 72),
              R"({"ok":false,"value":"invalid args `mode` for command `set_dictation_mode)");
    // Arguments the command does not know are ignored. The reply pins the state's defaults and the
    // order of its fields.
    EXPECT_EQ(run(R"({"cmd":"get_dictation","args":{"ignored":[1,2]}})"),
              R"({"ok":true,"value":{"enabled":true,"default_mode":"spoken","accessibility":true,"shortcut_error":null,"shortcuts":["Alt+Space","Alt+Shift+Space"]}})");
    EXPECT_EQ(run(R"({"cmd":"get_dictation ","args":{}})"), "unhandled");
}

TEST(Marshalling, RepliesAndPayloadsAreJsonTextEvenForAwkwardStrings) {
    // Mixes what tends to break text placed inside a script: a closing script tag, both quotes, a
    // backslash, a template placeholder, the line separator U+2028 and a character of four UTF-8
    // bytes.
    const std::string awkward = "</script><script>alert(1)</script>'\"\\ ${x} \u2028 \xF0\x9F\x8E\xA4";
    const std::string reply = encode_reply(false, Json(awkward));
    auto parsed = parse_json_strict(reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["ok"], false);
    EXPECT_EQ((*parsed)["value"], awkward);
    // Bytes that are not UTF-8 (a file name, say) go as byte escapes, not fatal.
    const std::string text = json_text(Json(std::string("a\xFF") + "b"));
    EXPECT_EQ(text, R"("a\udcffb")");
}

// A file name that is not UTF-8, chosen in the dialog: the page gets it in byte
// escapes and hands it to transcribe_file as JSON.stringify writes it, and the
// command opens the file by its bytes.
class PageFileNames : public testing::AppFixture {
protected:
    void SetUp() override {
        start();
        // Every call to the engine gets this same transcript, so the test depends on what is
        // passed in and not on recognition.
        testing::ScriptedEngine::reset([](const testing::ScriptedEngine::Call&, std::size_t) {
            return testing::ScriptedEngine::Answer{R"({"text":"hello","language":"en","ttft_ms":1,"words":[]})"};
        });
        // The engine is changed inside a job of the speech queue, where the commands use it too.
        // The model is only marked as loaded; no model file is needed.
        ASSERT_TRUE(run_job(state->stt_jobs, [](SpeechEngine& engine) {
            engine.entry_points = testing::ScriptedEngine::entry_points();
            engine.model->set_loaded(true);
        }));
    }
    void TearDown() override {
        // If start() failed before the state was made, there are no queues to run the closing jobs
        // on.
        if (!state) return;
        (void)run_job(state->translate_jobs, [](PackCache&) {});
        (void)run_job(state->stt_jobs, [](SpeechEngine&) {});
    }
    // The page's call, answered as the page receives the answer.
    std::string call(const std::string& message) {
        auto decoded = decode_page_call(message);
        // The decoder's error already begins with "malformed bridge message", hence the doubled
        // word in the expectation at the end of the test below.
        if (!decoded) return "malformed: " + decoded.error().text();
        std::string reply;
        // The result is not looked at, so a command that does not exist would show up as an empty
        // reply.
        handle_invoke(app, CommandCall{CommandArgs(decoded->command, decoded->payload),
                                       Responder([&](bool ok, const Json& value) { reply = encode_reply(ok, value); })});
        return reply;
    }
};

TEST_F(PageFileNames, AChosenFileWhoseNameIsNotUtf8IsOpenedByItsBytes) {
    // 0xE4 followed by an ASCII letter is not valid UTF-8, yet it is an ordinary file name on
    // Linux.
    const std::filesystem::path file = fake.temp / "M\xE4rz.wav";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the command opens it.
    std::ofstream(file, std::ios::binary) << testing::wav_file(testing::WavHeader::pcm(16), testing::int_samples({1, 2, 3}, 2));

    const std::string answer = encode_reply(true, Json(file.native()));  // the dialog's answer
    const std::string prefix = R"({"ok":true,"value":)";
    ASSERT_EQ(answer.substr(0, prefix.size()), prefix);
    // Removes the prefix and the closing brace. What is left is the JSON string with its quotes
    // and escapes, ready to be pasted unchanged into the next message.
    const std::string path = answer.substr(prefix.size(), answer.size() - prefix.size() - 1);
    EXPECT_EQ(path, "\"" + fake.temp.path().native() + R"(/M\udce4rz.wav")");

    EXPECT_EQ(call(R"({"cmd":"transcribe_file","args":{"path":)" + path + R"(,"from":"en","to":"en"}})"),
              R"({"ok":true,"value":null})");
    // The null reply carries no transcript; the work ends with this event, and the engine's record
    // may be read only after it.
    ASSERT_TRUE(fake.shell.wait_for("session-ended"));
    // GoogleTest evaluates the streamed text only when the check fails, so the first element is
    // read only if there is one.
    EXPECT_TRUE(fake.shell.events_named("error").empty()) << fake.shell.events_named("error")[0].payload.dump();
    ASSERT_EQ(testing::ScriptedEngine::recorded().size(), 1u) << "the file's samples reached the engine";
    EXPECT_EQ(testing::ScriptedEngine::recorded()[0].samples.size(), 3u);

    // A NUL stays refused, escaped or not; so is an escape that stands for no byte.
    EXPECT_EQ(call(R"({"cmd":"transcribe_file","args":{"path":"/tmp/a\u0000b.wav","to":"en"}})"),
              R"({"ok":false,"value":"invalid args `path` for command `transcribe_file`: invalid value: string \"/tmp/a\\u0000b.wav\", expected a path without NUL characters"})");
    EXPECT_EQ(call(R"({"cmd":"transcribe_file","args":{"path":"/tmp/a\udc00b.wav","to":"en"}})"),
              "malformed: malformed bridge message: invalid string: \\udc00 stands for no byte at line 1 column 48");
}

TEST(Marshalling, ListenerTargets) {
    // The target is decoded, but without a label, which stands for no restriction; a failed
    // decode, as in the cases further down, gives no target at all.
    EXPECT_FALSE(decode_listener_target(Json{{"kind", "Any"}})->label);
    EXPECT_EQ(*decode_listener_target(Json{{"kind", "AnyLabel"}, {"label", "widget"}})->label, "widget");
    // This kind is useless without a label, so leaving it out is an error and does not turn into
    // "Any".
    EXPECT_FALSE(decode_listener_target(Json{{"kind", "AnyLabel"}}));
    EXPECT_FALSE(decode_listener_target(Json{{"kind", "Nobody"}}));
    EXPECT_FALSE(decode_listener_target(Json("Any")));
    EXPECT_TRUE(valid_event_name("session-ended"));
    EXPECT_TRUE(valid_event_name("a/b:c_d"));
    EXPECT_FALSE(valid_event_name(""));
    EXPECT_FALSE(valid_event_name("a b"));
    // Quotes and brackets are refused, so an event name cannot end a string literal it is placed
    // in.
    EXPECT_FALSE(valid_event_name("x');alert(1)//"));
}

TEST(Marshalling, EventsReachTheListenersThatHearThem) {
    ListenerRegistry page;
    const auto any = *page.add("level", {});
    const auto widget_only = *page.add("level", {"widget"});
    const auto other_label = *page.add("level", {"main"});
    const auto other_event = *page.add("notice", {});
    // A set drops duplicates, so a size of 4 proves the ids distinct, across event names too.
    EXPECT_EQ(std::set<std::uint32_t>({any, widget_only, other_label, other_event}).size(), 4u);

    // To every window: every listener of the name.
    EXPECT_EQ(page.matching("level", std::nullopt), (std::vector<std::uint32_t>{any, widget_only, other_label}));
    // To "widget": "Any" listeners and those naming "widget".
    EXPECT_EQ(page.matching("level", "widget"), (std::vector<std::uint32_t>{any, widget_only}));
    EXPECT_TRUE(page.matching("transcript", std::nullopt).empty());

    page.remove("level", any);
    // Removing an id that was never given must leave the other listeners alone.
    page.remove("level", 999);
    EXPECT_EQ(page.matching("level", "widget"), (std::vector<std::uint32_t>{widget_only}));
    // Drops the listeners but not the id counter, which the last check of this test relies on.
    page.clear();
    EXPECT_TRUE(page.matching("notice", std::nullopt).empty());
    EXPECT_GT(*page.add("notice", {}), other_event);  // ids are not reused after a reload
}

// Ids never wrap round to one given before, which a page still listening may hold.
TEST(Marshalling, ListenerIdsEndAtTheLargestU32) {
    // The argument is the last id counted as given, so the first add returns the one after it.
    // Starting at the maximum less 2 leaves two ids.
    ListenerRegistry page(std::numeric_limits<std::uint32_t>::max() - 2);
    EXPECT_EQ(page.add("level", {}), std::numeric_limits<std::uint32_t>::max() - 1);
    EXPECT_EQ(page.add("level", {}), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(page.add("level", {}), std::nullopt);
    page.clear();
    // Clearing frees no ids: once the range is used up, the registry goes on refusing.
    EXPECT_EQ(page.add("level", {}), std::nullopt);
    EXPECT_TRUE(page.matching("level", std::nullopt).empty());
}

// ---- configuration ----

TEST(Config, CompiledInConfiguration) {
    const ShellConfig config = build_app_context(compiled_assets());
    EXPECT_EQ(config.product_name, "Quorvel Translator");
    EXPECT_EQ(config.version, "0.4.0");
    EXPECT_EQ(config.identifier, "com.zelvar.quorveltranslator");
    EXPECT_EQ(config.csp, kPolicy);
    // A literal count, so an edit made to both the configuration and the constant above is still
    // noticed.
    EXPECT_EQ(config.csp.size(), 74u);
    EXPECT_EQ(config.description, "Offline speech-to-text and translation for macOS");
    EXPECT_EQ(config.package_name, "quorvel-translator");
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowDefinition& main = config.windows[0];
    EXPECT_EQ(main.properties.label, "main");
    EXPECT_EQ(main.properties.page, "index.html");
    EXPECT_EQ(main.properties.title, "Quorvel Translator");
    EXPECT_EQ(main.properties.width, 620);
    EXPECT_EQ(main.properties.height, 680);
    EXPECT_EQ(main.min_width, 480);
    EXPECT_EQ(main.min_height, 560);
    EXPECT_TRUE(main.properties.visible && main.properties.resizable && main.properties.decorations && main.properties.focused);
    EXPECT_FALSE(main.properties.transparent || main.properties.always_on_top || main.properties.skip_taskbar);
    // Must stop the test when it fails, because the next lines look into the icon.
    ASSERT_TRUE(config.icon);
    EXPECT_EQ(config.icon->width, 128u);
    EXPECT_EQ(config.icon->height, 128u);
    // Four values for each pixel with no padding between rows, 65,536 in all.
    EXPECT_EQ(config.icon->pixels.size(), 128u * 128u * 4u);
    EXPECT_EQ(config.assets.streams.size(), 7u);
}

TEST(Config, WindowsPaintThePageBackgroundOfEachScheme) {
    const std::string css = serve_asset(compiled_assets(), "/assets/main-GwTUsy2A.css", "").body;
    const auto dark = css.find("@media (prefers-color-scheme: dark)");
    // Stops here if the query is missing: with npos the search for the light colour would run over
    // the whole sheet.
    ASSERT_NE(dark, std::string::npos);
    // The light colour must stand before the dark media query and the dark one after it, so
    // swapped constants fail. The semicolon keeps a colour from matching the start of a longer
    // value.
    EXPECT_NE(css.substr(0, dark).find(std::string("--bg: ") + kPageBackgroundLight + ";"), std::string::npos);
    EXPECT_NE(css.find(std::string("--bg: ") + kPageBackgroundDark + ";", dark), std::string::npos);
}

TEST(HotKeyText, NamesTheCombinationAsUsersWriteIt) {
    // Modifiers come out in the fixed order Ctrl, Alt, Shift, Super, however the flags are
    // combined. A single letter is shown as a capital, named keys stay as they are, and with no
    // modifiers the key stands alone without a plus sign.
    const std::pair<Shortcut, const char*> cases[] = {
        {{kAlt, "Space"}, "Alt+Space"},
        {{kAlt | kShift, "Space"}, "Alt+Shift+Space"},
        {{kSuper | kShift | kAlt | kControl, "t"}, "Ctrl+Alt+Shift+Super+T"},
        {{0, "F5"}, "F5"},
    };
    for (const auto& [shortcut, text] : cases) EXPECT_EQ(describe_hotkey(shortcut), text);
}

}  // namespace
}  // namespace quorvel::shell
