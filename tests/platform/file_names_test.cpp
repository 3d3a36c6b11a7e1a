// File names as messages show them, under the file name encodings a user may give GLib.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "platform/file_names.hpp"
#include "support/scoped_env.hpp"

namespace quorvel {
namespace {

// `name` shown under G_FILENAME_ENCODING=`encoding` (unset: nullopt). GLib
// reads the setting once per thread, so each case runs on a new one. The
// test program sets no locale: GLib's locale encoding is ASCII here.
std::string shown_under(const std::optional<std::string>& encoding, const std::string& name) {
    testing::ScopedEnv setting("G_FILENAME_ENCODING", encoding);
    std::string shown;
    std::thread([&] { shown = display_name(name); }).join();
    return shown;
}

// A library's `message` naming `name`, shown under the encoding as above.
std::string message_under(const std::optional<std::string>& encoding, const std::string& message,
                          const std::string& name) {
    testing::ScopedEnv setting("G_FILENAME_ENCODING", encoding);
    std::string shown;
    std::thread([&] { shown = message_naming(message, name); }).join();
    return shown;
}

TEST(FileNames, ShowAsGLibShowsThemUnderTheUsersEncoding) {
    const std::string utf8 = "/home/a/M\xC3\xA4rz.wav";
    const std::string latin1 = "/home/a/Fr\xFChling kaputt.wav";
    const std::string cut = "cut \xE2\x82 off.wav";
    const std::string currency = "\xA4.wav";
    struct Case {
        std::optional<std::string> encoding;
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        // UTF-8 file names: text as it is, every byte that begins no
        // well-formed sequence as U+FFFD.
        {std::nullopt, utf8, utf8},
        {std::nullopt, latin1, "/home/a/Fr\uFFFDhling kaputt.wav"},
        {std::nullopt, cut, "cut \uFFFD\uFFFD off.wav"},
        {"UTF-8", utf8, utf8},
        {"UTF-8", latin1, "/home/a/Fr\uFFFDhling kaputt.wav"},
        // Latin-1 file names: every name is text in it, even one that is UTF-8.
        {"ISO-8859-1", latin1, "/home/a/Fr\u00FChling kaputt.wav"},
        {"ISO-8859-1", utf8, "/home/a/M\u00C3\u00A4rz.wav"},
        {"ISO-8859-1", cut, "cut \u00E2\u0082 off.wav"},
        {"ISO-8859-1", currency, "\u00A4.wav"},
        {"ISO-8859-15", currency, "\u20AC.wav"},
        // UTF-8 first, then Latin-1 for names that are not UTF-8.
        {"UTF-8,ISO-8859-1", utf8, utf8},
        {"UTF-8,ISO-8859-1", latin1, "/home/a/Fr\u00FChling kaputt.wav"},
        // A name that is not in the encoding given: repaired as UTF-8.
        {"ASCII", latin1, "/home/a/Fr\uFFFDhling kaputt.wav"},
        {"ASCII", "plain.wav", "plain.wav"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown_under(c.encoding, c.name), c.shown)
            << c.encoding.value_or("(unset)") << " " << json_text_with_byte_escapes(Json(c.name));
}

// No part of a name is lost, even after a NUL byte that no file name holds.
TEST(FileNames, ShowEveryPartOfAName) {
    using namespace std::string_literals;
    EXPECT_EQ(shown_under("ISO-8859-1", "a\xE4\0b\xE4.wav"s), "a\u00E4\0b\u00E4.wav"s);
}

// A library's message names a file as the program's own messages do, each
// time it names it; the rest of its text is repaired as UTF-8.
TEST(FileNames, LibraryMessagesNameAFileAsMessagesDo) {
    const std::string folder = "/home/a/Fr\xFChling/model";
    const std::string message = "cannot load the model in " + folder + ": the model folder " + folder +
                                "/x has no model.bin \xFF";
    struct Case {
        std::optional<std::string> encoding;
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"ISO-8859-1", folder,
         "cannot load the model in /home/a/Fr\u00FChling/model: the model folder /home/a/Fr\u00FChling/model/x has no "
         "model.bin \uFFFD"},
        {std::nullopt, folder,
         "cannot load the model in /home/a/Fr\uFFFDhling/model: the model folder /home/a/Fr\uFFFDhling/model/x has no "
         "model.bin \uFFFD"},
        // A message that does not name the file, or no name: the text repaired.
        {"ISO-8859-1", "/elsewhere",
         "cannot load the model in /home/a/Fr\uFFFDhling/model: the model folder /home/a/Fr\uFFFDhling/model/x has no "
         "model.bin \uFFFD"},
        {"ISO-8859-1", "",
         "cannot load the model in /home/a/Fr\uFFFDhling/model: the model folder /home/a/Fr\uFFFDhling/model/x has no "
         "model.bin \uFFFD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_under(c.encoding, message, c.name), c.shown)
            << c.encoding.value_or("(unset)") << " " << json_text_with_byte_escapes(Json(c.name));
    // The name as display_name shows it.
    EXPECT_EQ(message_under("ISO-8859-1", folder, folder), shown_under("ISO-8859-1", folder));
}

}  // namespace
}  // namespace quorvel
