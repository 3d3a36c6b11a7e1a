/*
 * Tests the status reply that get_status builds from the app's state, the language checks, and the
 * notes that one run leaves for the next. The StatusTest cases put pack folders, notes or a
 * blocked worker in place, call start() and read the reply as Json. Order matters: saved notes and
 * pack folders go to disk before start(), while changes to downloads or to the job sender need the
 * state that start() makes. The EndNotes case needs no app and calls save_end_notes directly on a
 * temporary folder.
 */
#include "app/status.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "app/end_notes.hpp"
#include "context/languages.hpp"
#include "app_fixture.hpp"

namespace quorvel {
namespace {

using testing::AppFixture;

TEST(Languages, CheckAndSpeechTables) {
    for (const char* code : {"en", "de", "fr", "es", "it", "nl", "pl", "ar"}) EXPECT_TRUE(check_language(code)) << code;
    // The match is exact: "EN" and "de " with its trailing space are refused, so codes are neither
    // case folded nor trimmed, and the error quotes them as given.
    for (const char* code : {"EN", "eng", "", "xx", "de "}) {
        auto checked = check_language(code);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), "unsupported language '" + std::string(code) + "'");
    }
    // Speech covers fewer languages than translation: "ar" passes check_language above but is
    // refused here, which the reply shows as "spoken":false.
    EXPECT_TRUE(is_supported_speech_language("pl"));
    EXPECT_FALSE(is_supported_speech_language("ar"));
    EXPECT_FALSE(is_supported_speech_language("EN"));
}

class StatusTest : public AppFixture {};

TEST_F(StatusTest, FreshInstallReply) {
    start();
    auto reply = get_status(*state);
    ASSERT_TRUE(reply) << reply.error().text();
    // Comparing the dumped text fixes the order of keys and languages as well as the values. Later
    // tests depend on that order when they read languages[1] as German and languages[7] as Arabic.
    const std::string expected =
        R"({"quorvel_installed":false,"quorvel_ready":false,"quorvel_size":16919407,"languages":[)"
        R"({"code":"en","name":"English","spoken":true,"installed":true,"size":0},)"
        R"({"code":"de","name":"German","spoken":true,"installed":false,"size":301021128},)"
        R"({"code":"fr","name":"French","spoken":true,"installed":false,"size":132057360},)"
        R"({"code":"es","name":"Spanish","spoken":true,"installed":false,"size":155283521},)"
        R"({"code":"it","name":"Italian","spoken":true,"installed":false,"size":174851004},)"
        R"({"code":"nl","name":"Dutch","spoken":true,"installed":false,"size":141449364},)"
        R"({"code":"pl","name":"Polish","spoken":true,"installed":false,"size":133387110},)"
        R"({"code":"ar","name":"Arabic","spoken":false,"installed":false,"size":88502631}],"downloading":[],)"
        R"("last_end_notes":[]})";
    EXPECT_EQ(reply->dump(), expected);
}

// What the end of the last run could not finish reaches the page once, at
// this start, in the order it was noted; its file is gone then.
TEST_F(StatusTest, NotesOfTheLastEndAreToldAtTheNextStart) {
    const std::string unicode = "the words \u201cTurn on\u201d";
    // Two saves in a row: the second must add to the file, not replace it. The non-ASCII quotes
    // and the line feed inside one note must come back unchanged, still as one note.
    ASSERT_TRUE(save_end_notes(fake.data_dir(), {"the first"}));
    ASSERT_TRUE(save_end_notes(fake.data_dir(), {unicode, "with\na line feed"}));
    start();
    auto reply = get_status(*state);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["last_end_notes"], Json::array({"the first", unicode, "with\na line feed"}));
    EXPECT_FALSE(std::filesystem::exists(fake.data_dir() / kEndNotesFile));
    EXPECT_TRUE(take_end_notes(fake.data_dir()).empty());
}

// Notes are written only to a regular file of this user's with no other
// name, never through a link, and a FIFO at the name does not hold up the end.
TEST(EndNotes, OnlyTheirOwnFileIsWritten) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path& notes, const std::filesystem::path& other)> place;
    } cases[] = {
        {"a symbolic link", [](const auto& notes, const auto& other) { std::filesystem::create_symlink(other, notes); }},
        {"a hard link", [](const auto& notes, const auto& other) { std::filesystem::create_hard_link(other, notes); }},
        {"a FIFO", [](const auto& notes, const auto&) { ASSERT_EQ(::mkfifo(notes.c_str(), 0600), 0); }},
        {"a folder", [](const auto& notes, const auto&) { std::filesystem::create_directory(notes); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, since every case puts its own object at the same file name.
        testing::TempDir folder;
        const auto other = folder.path() / "other.txt";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a link to it is made.
        std::ofstream(other) << "kept\n";
        c.place(folder.path() / kEndNotesFile, other);
        EXPECT_FALSE(save_end_notes(folder.path(), {"a note"}));
        // Both links lead to this file, so its text shows that a refused save neither wrote to it
        // nor cut it short.
        std::ifstream in(other);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
    }
}

TEST_F(StatusTest, LanguageIsInstalledOnlyWithAllItsPacksAndDownloadsAreListed) {
    // German needs packs in both directions and gets only de to en, so it stays uninstalled with
    // its full size. Arabic has no speech, and en to ar alone is enough for it.
    make_pack("de", "en");
    make_pack("en", "ar");
    start();
    state->downloads.with([](auto& d) { d.emplace("fr", RunningDownload{std::make_shared<std::atomic<bool>>(true)}); });
    auto reply = get_status(*state);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["languages"][1]["installed"], false);
    EXPECT_EQ((*reply)["languages"][1]["size"], 301021128u);
    EXPECT_EQ((*reply)["languages"][7]["installed"], true);
    EXPECT_EQ((*reply)["downloading"], Json::array({"fr"}));
}

// A build's own manifest may leave languages out: such a language is not
// installed, even with its pack folders in place, and has nothing to download.
TEST_F(StatusTest, ALanguageTheManifestLeavesOutIsNotInstalled) {
    make_pack("pl", "en");
    make_pack("en", "pl");
    make_pack("en", "ar");
    start();
    Manifest only_arabic = manifest();
    // Keeps only packs that lead to Arabic. Both Polish folders are on disk but no longer in the
    // manifest, so Polish must not count as installed; English counts without any pack.
    std::erase_if(only_arabic.packs, [](const Pack& pack) { return pack.to != "ar"; });
    auto reply = get_status(*state, only_arabic);
    ASSERT_TRUE(reply);
    std::vector<std::string> installed;
    for (const Json& language : (*reply)["languages"]) {
        if (language["installed"] == true) installed.push_back(language["code"]);
        if (language["code"] != "ar") {
            EXPECT_EQ(language["size"], 0u) << language["code"];
        }
    }
    EXPECT_EQ(installed, (std::vector<std::string>{"en", "ar"}));
}

TEST_F(StatusTest, AnswersOnlyAfterEarlierSttJobsWithTheirOutcome) {
    start();
    // Written after the start, so that no load of these bytes removes it.
    std::filesystem::create_directories(fake.models_dir());
    std::ofstream(fake.models_dir() / "quorvel.nmod") << "model";
    std::promise<void> release;
    // share() makes the future copyable, so the job can hold its own copy of the gate.
    auto gate = release.get_future().share();
    submit_job<SpeechEngine>(state->stt_jobs, [gate](SpeechEngine& engine) {
        gate.wait();
        engine.model->set_loaded(true);
    });
    // get_status waits behind the blocked job, so it runs on another thread and leaves this one
    // free to open the gate.
    auto status = std::async(std::launch::async, [&] { return get_status(*state); });
    // This must stay an EXPECT. An ASSERT would return here, and the destructor of `status` would
    // wait for a thread that waits for the gate, which nobody opens any more.
    EXPECT_EQ(status.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    auto reply = status.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["quorvel_installed"], true);
    EXPECT_EQ((*reply)["quorvel_ready"], true);
}

TEST_F(StatusTest, CrashedSttJobRejectsTheStatus) {
    start();
    auto [tx, rx] = make_channel<WorkerJob<SpeechEngine>>();
    // The receiver is moved into a block and destroyed there, so no worker is left to take the
    // job. get_status must then return an error instead of waiting for an answer.
    state->stt_jobs = JobSender<SpeechEngine>(std::move(tx));
    { auto gone = std::move(rx); }
    auto reply = get_status(*state);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "internal error: the job crashed");
}

}  // namespace
}  // namespace quorvel
