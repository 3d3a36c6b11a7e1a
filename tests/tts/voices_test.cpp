// The voice list: line parsing, espeak-ng's listing, the choice by language,
// and the once-per-run query.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <ostream>
#include <thread>

#include "tts/speech_fixture.hpp"
#include "tts/voices.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

struct LineCase {
    const char* name;
    std::string line;
    std::optional<VoiceEntry> expected;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class VoiceLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(VoiceLine, Parses) { EXPECT_EQ(parse_voice_line(GetParam().line), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, VoiceLine,
    ::testing::Values(
        LineCase{"plain", "Microsoft Hedda Desktop|de-DE", VoiceEntry{"Microsoft Hedda Desktop", "de-DE"}},
        LineCase{"ends_trimmed", " \t Hedda|de-DE \r", VoiceEntry{"Hedda", "de-DE"}},
        LineCase{"unicode_white_space_trimmed", "\xC2\xA0\xE3\x80\x80Hedda|de-DE\xE2\x80\xA8\xC2\x85",
                 VoiceEntry{"Hedda", "de-DE"}},
        LineCase{"zero_width_space_is_not_white_space", "Hedda|de-DE\xE2\x80\x8B", VoiceEntry{"Hedda", "de-DE\xE2\x80\x8B"}},
        LineCase{"blanks_beside_the_bar_stay", "  Hedda | de-DE  ", VoiceEntry{"Hedda ", " de-DE"}},
        LineCase{"second_bar_belongs_to_the_culture", "a|b|c", VoiceEntry{"a", "b|c"}},
        LineCase{"bar_first_after_trimming", "   |de-DE", std::nullopt},
        LineCase{"bar_last_after_trimming", "Hedda|   ", std::nullopt},
        LineCase{"no_bar", "Hedda de-DE", std::nullopt},
        LineCase{"blank", "   ", std::nullopt},
        LineCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceOutput, SplitsLinesAndReplacesInvalidBytes) {
    EXPECT_EQ(parse_voice_output("A|de-DE\r\nB|en-US\r\n\r\nnot a voice\n|x\nC|fr-FR"),
              (std::vector<VoiceEntry>{{"A", "de-DE"}, {"B", "en-US"}, {"C", "fr-FR"}}));
    EXPECT_EQ(parse_voice_output("A|de-DE\n"), (std::vector<VoiceEntry>{{"A", "de-DE"}}));
    EXPECT_TRUE(parse_voice_output("").empty());

    const std::string fffd = "\xEF\xBF\xBD";
    // A lone bad byte, a truncated sequence and an encoded surrogate: each
    // maximal invalid piece becomes one U+FFFD.
    EXPECT_EQ(parse_voice_output("Voice\xFF|de-DE\xC3\n"
                                 "\xF0\x9F\x98|pl-PL\n"
                                 "\xED\xA0\x80|ar-EG\n"
                                 "\xC3\xA4\xC5\x82|ok\n"),
              (std::vector<VoiceEntry>{{"Voice" + fffd, "de-DE" + fffd},
                                       {fffd, "pl-PL"},
                                       {fffd + fffd + fffd, "ar-EG"},
                                       {"\xC3\xA4\xC5\x82", "ok"}}));
}

struct ChoiceCase {
    const char* language;
    std::optional<std::string> voice;
};

// Hand-written lists for the edges of the choice.
TEST(ChooseVoice, FirstCultureWithTheLanguageAndASeparator) {
    const std::vector<VoiceEntry> voices{{"George", "en-GB"}, {"Zira", "en-US"},   {"Hedda", "de-DE"},
                                         {"Bare", "fr"},      {"Under", "it_IT"}, {"Caps", "PL-pl"},
                                         {"Blank", " es-ES"}};
    for (const ChoiceCase& c : {ChoiceCase{"en", "George"}, ChoiceCase{"de", "Hedda"}, ChoiceCase{"it", "Under"},
                                ChoiceCase{"fr", std::nullopt}, ChoiceCase{"pl", std::nullopt},
                                ChoiceCase{"PL", "Caps"}, ChoiceCase{"DE", std::nullopt},
                                ChoiceCase{"es", std::nullopt}, ChoiceCase{"", std::nullopt},
                                ChoiceCase{"e", std::nullopt}, ChoiceCase{"de-", std::nullopt}})
        EXPECT_EQ(choose_voice(voices, c.language), c.voice) << "language \"" << c.language << '"';
    EXPECT_EQ(choose_voice({}, "de"), std::nullopt);
}

// Rows as espeak-ng 1.51 prints them, in its order (by language tag).
constexpr std::string_view kListing =
    "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
    " 5  ar              --/M      Arabic             sem/ar               \n"
    " 5  de              --/M      German             gmw/de               \n"
    " 5  en-029          --/M      English_(Caribbean) gmw/en-029           (en 10)\n"
    " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n"
    " 5  en-gb-x-rp      --/M      English_(Received_Pronunciation) gmw/en-GB-x-rp       (en-gb 4)(en 5)\n"
    " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
    " 5  en-us-nyc       --/M      English_(America,_New_York_City) gmw/en-US-nyc        \n"
    " 5  es              --/M      Spanish_(Spain)    roa/es               \n"
    " 5  es-419          --/M      Spanish_(Latin_America) roa/es-419           (es-mx 6)(es 6)\n"
    " 5  fr-be           --/M      French_(Belgium)   roa/fr-BE            (fr 8)\n"
    " 5  fr-ch           --/M      French_(Switzerland) roa/fr-CH            (fr 8)\n"
    " 5  fr-fr           --/M      French_(France)    roa/fr               (fr 5)\n"
    " 5  mi              --/M      M\xC4\x81ori             poz/mi               \n"
    " 5  pt              --/M      Portuguese_(Portugal) roa/pt               (pt-pt 5)\n"
    " 5  pt-br           --/M      Portuguese_(Brazil) roa/pt-BR            (pt 6)\n"
    " 5  qdb             --/M      Lang_Belta         art/qdb              \n";

TEST(EspeakListing, LinesInOrderOfPreferenceWithRegions) {
    EXPECT_EQ(espeak_voice_lines(kListing),
              "sem/ar|ar-EG\n"
              "gmw/de|de-DE\n"
              "gmw/en|en-GB\n"
              "gmw/en-US|en-US\n"
              "gmw/en-GB-x-rp|en-GB\n"
              "gmw/en-029|en-029\n"
              "gmw/en-US-nyc|en-US\n"
              "roa/es|es-ES\n"
              "roa/es-419|es-419\n"
              "roa/fr|fr-FR\n"
              "roa/fr-BE|fr-BE\n"
              "roa/fr-CH|fr-CH\n"
              "poz/mi|mi-NZ\n"
              "roa/pt|pt-PT\n"
              "roa/pt-BR|pt-BR\n"
              "art/qdb|qdb\n");
    EXPECT_EQ(espeak_voice_lines(""), "");
    EXPECT_EQ(espeak_voice_lines("Pty Language Age/Gender VoiceName File Other Languages\nnot a row\n"), "");
}

// The choice over what espeak-ng on this machine lists; every chosen voice is
// one that espeak-ng selects by that name.
TEST(EspeakListing, ChoiceFromThisMachinesVoices) {
    PosixProcessLauncher launcher;
    if (!launcher.find_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
    const std::vector<VoiceEntry> voices = query_installed_voices(launcher);
    ASSERT_GT(voices.size(), 50u);

    const ChoiceCase cases[] = {{"de", "gmw/de"}, {"en", "gmw/en"}, {"es", "roa/es"},  {"fr", "roa/fr"},
                                {"it", "roa/it"}, {"nl", "gmw/nl"}, {"pl", "zlw/pl"},  {"ar", "sem/ar"},
                                {"DE", std::nullopt}, {"", std::nullopt}};
    for (const ChoiceCase& c : cases) {
        const auto chosen = choose_voice(voices, c.language);
        EXPECT_EQ(chosen, c.voice) << "language \"" << c.language << '"';
        if (!chosen) continue;
        // -q: select the voice and speak nothing; an unknown voice exits 1.
        SpawnRequest check{{"espeak-ng", "-q", "-v", *chosen, "hello"}, {}, ChildStream::null, ChildStream::null,
                           ChildStream::null};
        auto child = launcher.spawn(check);
        ASSERT_TRUE(child);
        EXPECT_EQ((*child)->wait(), 0) << *chosen;
    }
}

TEST(VoiceList, RunsItsQueryOnceForConcurrentAndLaterCallers) {
    std::atomic<int> queries{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    VoiceList list([&] {
        ++queries;
        released.wait();
        return std::vector<VoiceEntry>{{"gmw/de", "de-DE"}};
    });

    std::vector<const std::vector<VoiceEntry>*> seen(6);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&list, &slot] { slot = &list.get(); });
    while (queries.load() == 0) std::this_thread::yield();
    release.set_value();
    for (auto& t : callers) t.join();

    EXPECT_EQ(queries.load(), 1);
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*seen[0], (std::vector<VoiceEntry>{{"gmw/de", "de-DE"}}));
    EXPECT_EQ(&list.get(), seen[0]);
    EXPECT_EQ(queries.load(), 1);
}

TEST(VoiceList, AnEmptyOrFailedQueryIsKeptForTheRun) {
    int queries = 0;
    VoiceList empty([&] { ++queries; return std::vector<VoiceEntry>{}; });
    EXPECT_TRUE(empty.get().empty());
    EXPECT_TRUE(empty.get().empty());
    EXPECT_EQ(queries, 1);

    VoiceList failing([&] () -> std::vector<VoiceEntry> { ++queries; throw std::runtime_error("no"); });
    EXPECT_TRUE(failing.get().empty());
    EXPECT_TRUE(failing.get().empty());
    EXPECT_EQ(queries, 2);
}

class VoiceQuery : public SpeechFixture {
protected:
    void print_listing(const std::string& bytes) {
        std::ofstream(records / "listing", std::ios::binary) << bytes;
        ::setenv("FAKE_ESPEAK_VOICES", (records / "listing").c_str(), 1);
    }
    int query_count() {
        std::ifstream in(records / "queries");
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
};

TEST_F(VoiceQuery, ReadsWhatTheSynthesizerPrintsWhateverItsExitStatus) {
    print_listing(std::string(kListing.substr(0, kListing.find("en-029"))));
    EXPECT_EQ(query_installed_voices(launcher), (std::vector<VoiceEntry>{{"sem/ar", "ar-EG"}, {"gmw/de", "de-DE"}}));

    ::setenv("FAKE_ESPEAK_STATUS", "1", 1);
    EXPECT_EQ(query_installed_voices(launcher).size(), 2u) << "printed lines count after a failure";
    EXPECT_TRUE(children().empty()) << "each query is reaped";
}

TEST_F(VoiceQuery, AMissingSynthesizerGivesNoVoices) {
    TempDir empty;
    ScopedEnv no_synthesizer("PATH", empty.path().string());
    EXPECT_TRUE(query_installed_voices(launcher).empty());
}

// Callers that arrive while the synthesizer is still listing share its one run.
TEST_F(VoiceQuery, TheProgramsListIsQueriedOnce) {
    print_listing(std::string(kListing));
    const std::filesystem::path fifo = records / "gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("FAKE_ESPEAK_GATE", fifo.c_str(), 1);

    std::vector<const std::vector<VoiceEntry>*> seen(4);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([this, &slot] { slot = &installed_voices(launcher); });

    // Open the gate once the synthesizer waits at it (up to 10 s).
    int fd = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; fd < 0 && std::chrono::steady_clock::now() < deadline;) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(fd, 0) << "the voice query never started";
    ::close(fd);
    for (auto& t : callers) t.join();

    EXPECT_EQ(query_count(), 1);
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(choose_voice(*seen[0], "fr"), "roa/fr");
    EXPECT_EQ(&installed_voices(launcher), seen[0]);
    EXPECT_EQ(query_count(), 1) << "a later call starts no process";
}

}  // namespace
}  // namespace quorvel::testing
