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

// One row of the parsing table; an expected value of nullopt means that the line must be refused.
struct LineCase {
    const char* name;
    std::string line;
    std::optional<VoiceEntry> expected;
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing row is shown by its
// name and not as a dump of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class VoiceLine : public ::testing::TestWithParam<LineCase> {};

// Comparing two optionals covers both outcomes in one check: a refused line must give nullopt, and
// an accepted one must match in both fields.
TEST_P(VoiceLine, Parses) { EXPECT_EQ(parse_voice_line(GetParam().line), GetParam().expected); }

// The rows fix the order of the steps: the ends of the whole line are trimmed first, then it is
// split at the first bar, and the two halves are not trimmed again. So "  Hedda | de-DE  " becomes
// "Hedda | de-DE" and then "Hedda " and " de-DE". "Hedda|   " shrinks to "Hedda|", whose second
// half is empty, so it is refused.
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
    // Six lines go in and three entries come out. The carriage returns go with the trimming, while
    // the blank line, the line without a bar and the one with an empty name are dropped without
    // ending the parse. The last line counts although no newline closes it.
    EXPECT_EQ(parse_voice_output("A|de-DE\r\nB|en-US\r\n\r\nnot a voice\n|x\nC|fr-FR"),
              (std::vector<VoiceEntry>{{"A", "de-DE"}, {"B", "en-US"}, {"C", "fr-FR"}}));
    // A closing newline must not add an empty entry.
    EXPECT_EQ(parse_voice_output("A|de-DE\n"), (std::vector<VoiceEntry>{{"A", "de-DE"}}));
    EXPECT_TRUE(parse_voice_output("").empty());

    // The count of replacements depends on where a sequence becomes impossible. F0 9F 98 is a good
    // start that lacks its fourth byte, so it is one piece and gives one U+FFFD. ED may not be
    // followed by A0, so ED A0 80 falls into three single bytes and gives three. The last row is
    // valid UTF-8 and has to pass unchanged.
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

// A language to ask for and the name of the voice expected for it, where nullopt means that no
// voice fits.
struct ChoiceCase {
    const char* language;
    std::optional<std::string> voice;
};

// Hand-written lists for the edges of the choice.
TEST(ChooseVoice, FirstCultureWithTheLanguageAndASeparator) {
    // The order matters: "en" fits both George and Zira, and the earlier one must win. The other
    // entries each break or bend one part of the rule: no separator, an underscore as the
    // separator, swapped case, and a leading blank.
    const std::vector<VoiceEntry> voices{{"George", "en-GB"}, {"Zira", "en-US"},   {"Hedda", "de-DE"},
                                         {"Bare", "fr"},      {"Under", "it_IT"}, {"Caps", "PL-pl"},
                                         {"Blank", " es-ES"}};
    // The language must match from the first character, case included, and a separator must follow
    // at once. "e" fails on "en-GB" because "n" comes next, "de-" fails on "de-DE" because "D"
    // comes next, and "fr" fails on the bare "fr" because nothing follows.
    for (const ChoiceCase& c : {ChoiceCase{"en", "George"}, ChoiceCase{"de", "Hedda"}, ChoiceCase{"it", "Under"},
                                ChoiceCase{"fr", std::nullopt}, ChoiceCase{"pl", std::nullopt},
                                ChoiceCase{"PL", "Caps"}, ChoiceCase{"DE", std::nullopt},
                                ChoiceCase{"es", std::nullopt}, ChoiceCase{"", std::nullopt},
                                ChoiceCase{"e", std::nullopt}, ChoiceCase{"de-", std::nullopt}})
        EXPECT_EQ(choose_voice(voices, c.language), c.voice) << "language \"" << c.language << '"';
    // An empty list is an ordinary input that yields no choice.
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

// Within a language the lines are ordered by the number given for the bare language, in the row's
// own Pty or under Other Languages. For "en" that is 2 for en-gb, 3 for en-us, 5 for en-gb-x-rp
// and 10 for en-029; en-us-nyc names no number for "en" and comes last, although its Pty is 5.
// Equal numbers, such as the 8 of fr-be and fr-ch, keep the listed order. Since choose_voice takes
// the first match, this order decides which voice speaks.
TEST(EspeakListing, LinesInOrderOfPreferenceWithRegions) {
    // The File column becomes the voice name. A bare language gains a region, as "ar" becomes
    // "ar-EG", and parts after the region are dropped, as "en-us-nyc" becomes "en-US". "qdb" stays
    // bare, so choose_voice, which wants a separator, cannot pick it.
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
    // Neither the heading nor a line of another shape may turn into a voice.
    EXPECT_EQ(espeak_voice_lines("Pty Language Age/Gender VoiceName File Other Languages\nnot a row\n"), "");
}

// The choice over what espeak-ng on this machine lists; every chosen voice is
// one that espeak-ng selects by that name.
TEST(EspeakListing, ChoiceFromThisMachinesVoices) {
    PosixProcessLauncher launcher;
    // The test depends on the machine, so a missing program skips it and does not fail it.
    if (!launcher.find_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
    const VoiceListing listing = query_installed_voices(launcher);
    EXPECT_TRUE(listing.complete);
    const std::vector<VoiceEntry>& voices = listing.voices;
    // A parser that lost most of the rows could still pass some of the choices below; the size
    // check catches that first.
    ASSERT_GT(voices.size(), 50u);

    const ChoiceCase cases[] = {{"de", "gmw/de"}, {"en", "gmw/en"}, {"es", "roa/es"},  {"fr", "roa/fr"},
                                {"it", "roa/it"}, {"nl", "gmw/nl"}, {"pl", "zlw/pl"},  {"ar", "sem/ar"},
                                {"DE", std::nullopt}, {"", std::nullopt}};
    for (const ChoiceCase& c : cases) {
        const auto chosen = choose_voice(voices, c.language);
        EXPECT_EQ(chosen, c.voice) << "language \"" << c.language << '"';
        // A language without a voice leaves no name to try.
        if (!chosen) continue;
        // -q: select the voice and speak nothing; an unknown voice exits 1.
        SpawnRequest check{{"espeak-ng", "-q", "-v", *chosen, "hello"}, {}, ChildStream::null, ChildStream::null,
                           ChildStream::null};
        auto child = launcher.spawn(check);
        ASSERT_TRUE(child);
        // Waiting for the exit status gives the verdict and also reaps the child before the next
        // one starts.
        EXPECT_EQ((*child)->wait(), 0) << *chosen;
    }
}

// Fixture for queries against a fake synthesizer that is steered through environment variables.
// set_gate and print_listing are public because the lambdas in the table of ListingCase call them
// from outside the class.
class VoiceQuery : public SpeechFixture {
public:
    using SpeechFixture::set_gate;
    // Call this before the query that should see the bytes. The temporary stream is closed at the
    // end of its statement, so the file is complete before the variable points to it, and a second
    // call replaces the earlier listing.
    void print_listing(const std::string& bytes) {
        std::ofstream(records / "listing", std::ios::binary) << bytes;
        ::setenv("FAKE_ESPEAK_VOICES", (records / "listing").c_str(), 1);
    }

protected:
    // No listing started so far is still running or left as a zombie.
    void expect_listings_reaped() {
        for (long pid : launcher.listings()) EXPECT_FALSE(process_exists(pid)) << "listing " << pid;
    }
    // Wraps the list as the callback that speak asks for voices. The closure holds references to
    // the fixture and the list, so both must outlive it; whatever is kept between speaks lives in
    // the list, not in the closure.
    VoiceSource source(VoiceList& list, std::chrono::milliseconds bound = kSpeechProgramBound) {
        return [this, &list, bound] { return list.get(launcher, bound); };
    }
};

TEST_F(VoiceQuery, ReadsWhatTheSynthesizerPrintsWhateverItsExitStatus) {
    // The cut falls inside the third row, so the output is the heading, two whole rows and a
    // fragment. The fragment must neither become a voice nor make the listing incomplete.
    print_listing(std::string(kListing.substr(0, kListing.find("en-029"))));
    VoiceListing listing = query_installed_voices(launcher);
    EXPECT_EQ(listing.voices, (std::vector<VoiceEntry>{{"sem/ar", "ar-EG"}, {"gmw/de", "de-DE"}}));
    EXPECT_TRUE(listing.complete);

    ::setenv("FAKE_ESPEAK_STATUS", "1", 1);
    listing = query_installed_voices(launcher);
    // Voices and completeness are separate answers: status 1 clears the flag, but the two voices
    // already printed remain usable.
    EXPECT_EQ(listing.voices.size(), 2u) << "printed lines count after a failure";
    EXPECT_FALSE(listing.complete);
    EXPECT_TRUE(children().empty()) << "each query is reaped";
}

TEST_F(VoiceQuery, AListingThatDoesNotEndInTimeIsKilledAndReaped) {
    print_listing(std::string(kListing));
    set_gate();  // never opened: the listing would wait for ever
    // A bound of zero has passed at once, so the timeout is tested without any real waiting.
    const VoiceListing listing = query_installed_voices(launcher, 0ms);
    EXPECT_TRUE(listing.voices.empty());
    EXPECT_FALSE(listing.complete);
    // Shows that a process was really started; without this, the absence of children below would
    // prove nothing.
    ASSERT_EQ(launcher.listings().size(), 1u);
    EXPECT_TRUE(children().empty()) << "killed and reaped, no zombie";
}

// The program's list as the speaks of one run see it, from a first speak that
// meets the case to a second one that finds the synthesizer working: only a
// complete listing is kept; any other is listed anew by the next speak. The
// first speak's answer says whether the voices were listed.
struct ListingCase {
    // Also serves as the suffix of the test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    // Prepares the first speak. A null function stands for a synthesizer that is missing from
    // PATH.
    std::function<void(VoiceQuery&)> meet;
    // Applies to the first speak only; the later ones use the default bound.
    std::chrono::milliseconds bound;
    std::optional<std::string> error;  // the first speak's rejection
    std::optional<std::string> note;   // else its answer: a note, or null
    // Whether later speaks reuse the first listing and start no new one.
    bool kept;
};

// Builds the full expected note around the reason for the failure. The tests compare the whole
// text, so the wording here must match the program's to the letter.
std::string not_listed(const std::string& failure) {
    return "The installed voices could not be listed (" + failure + "), so the default voice was used.";
}
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// VoiceQuery already brings in GoogleTest's Test class, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class ListingOutcome : public VoiceQuery, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingOutcome, OnlyACompleteListingIsKept) {
    const ListingCase& c = GetParam();
    print_listing(std::string(kListing));
    VoiceList list;
    // Held in an optional so that the changed PATH can be undone in the middle of the test and not
    // only at its end.
    std::optional<ScopedEnv> no_synthesizer;
    TempDir empty;
    if (c.meet) c.meet(*this);
    else no_synthesizer.emplace("PATH", empty.path().string());  // missing at the first speak

    auto answer = speak(app, source(list, c.bound), "erste", "de");
    if (c.error) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), *c.error);
    } else {
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(*answer, c.note ? Json(*c.note) : Json(nullptr));
    }
    // Taken as the baseline instead of assuming one, since a missing synthesizer need not have
    // started a process.
    const std::size_t first_listings = launcher.listings().size();
    expect_listings_reaped();

    // The synthesizer works from now on.
    no_synthesizer.reset();
    // The variables set by the case would otherwise make the later speaks fail in the same way.
    for (const char* name : {"FAKE_ESPEAK_GATE", "FAKE_ESPEAK_STATUS"}) ::unsetenv(name);
    print_listing(std::string(kListing));
    // Two speaks are needed: after a failure the first lists anew, and the second must find that
    // new listing kept. For a hung listing the count goes from 1 to 2 and stays there.
    for (int i = 0; i < 2; ++i) {
        answer = speak(app, source(list), "zweite", "de");
        ASSERT_TRUE(answer) << answer.error().text();
        // Only the empty but successful listing has both kept and a note. It stays in force
        // although the synthesizer now prints voices, so these speaks still carry the note and
        // pass an empty QUORVEL_VOICE; in the other cases the German voice is found.
        EXPECT_EQ(*answer, c.kept && c.note ? Json(std::string(kNoVoiceNote)) : Json(nullptr)) << "speak " << i + 2;
        auto record = record_of(slot_pid());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->env_values("QUORVEL_VOICE"), std::vector<std::string>{c.kept && c.note ? "" : "gmw/de"});
    }
    EXPECT_EQ(launcher.listings().size(), first_listings + (c.kept ? 0 : 1)) << "listed again only after a failure";
    expect_listings_reaped();
}

// The test body prints the full listing before it calls meet, so a row changes only what sets its
// case apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingOutcome,
    ::testing::Values(
        ListingCase{"normal", [](VoiceQuery&) {}, kSpeechProgramBound, std::nullopt, std::nullopt, true},
        ListingCase{"empty_and_successful", [](VoiceQuery& t) { t.print_listing(""); }, kSpeechProgramBound,
                    std::nullopt, std::string(kNoVoiceNote), true},
        ListingCase{"fails_with_nothing_printed",
                    [](VoiceQuery& t) {
                        // With nothing printed, the exit status alone decides the answer; with
                        // voices printed this would be the case fails_after_printing.
                        t.print_listing("");
                        ::setenv("FAKE_ESPEAK_STATUS", "1", 1);
                    },
                    kSpeechProgramBound, std::nullopt, not_listed("espeak-ng --voices ended with status 1"), false},
        ListingCase{"killed_by_a_signal_with_nothing_printed",
                    [](VoiceQuery& t) {
                        t.print_listing("");
                        ::setenv("FAKE_ESPEAK_STATUS", "-15", 1);
                    },
                    kSpeechProgramBound, std::nullopt, not_listed("espeak-ng --voices was killed by signal SIGTERM"),
                    false},
        // The German voice was among what it printed: that voice speaks.
        ListingCase{"fails_after_printing", [](VoiceQuery&) { ::setenv("FAKE_ESPEAK_STATUS", "1", 1); },
                    kSpeechProgramBound, std::nullopt, std::nullopt, false},
        // No time at all: the listing is still running when the bound has passed.
        ListingCase{"hangs", [](VoiceQuery& t) { t.set_gate(); }, 0ms, std::nullopt,
                    not_listed("espeak-ng --voices did not end within 0 s"), false},
        // Its German voice comes first, then more than the limit: nothing it printed counts.
        ListingCase{"prints_too_much",
                    [](VoiceQuery& t) {
                        // Whole copies are added until the size is past the limit, so the text
                        // exceeds it by at least one byte.
                        std::string endless(kListing);
                        while (endless.size() <= kVoiceListingLimit) endless += kListing;
                        t.print_listing(endless);
                    },
                    kSpeechProgramBound, std::nullopt, not_listed("espeak-ng --voices printed more than 1 MiB"), false},
        ListingCase{"missing_then_present", nullptr, kSpeechProgramBound, "couldn't start the system voice",
                    std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// stop_speaking ends a listing that hangs, however long its bound: the speak
// waiting for it answers without speaking, the listing is killed and reaped,
// and the next speak lists anew.
TEST_F(VoiceQuery, StopSpeakingEndsAHungListing) {
    print_listing(std::string(kListing));
    const std::filesystem::path fifo = set_gate();
    VoiceList list;
    std::promise<Result<Json>> first;
    // The speak blocks until its listing ends, so it runs on a thread of its own and hands back
    // its result through the promise. With a bound of an hour, the timeout cannot be what ends it.
    std::thread speaking([&] { first.set_value(speak(app, source(list, std::chrono::hours(1)), "erste", "de")); });

    const int gate = wait_at_gate(fifo);  // held open: the listing waits for the rest of its input
    ASSERT_GE(gate, 0) << "the listing never started";
    // The gate is closed only after the join. Closing it earlier would let the listing read to its
    // end and finish normally, and the test would no longer show that the stop ended it.
    stop_speaking(*state, list);
    speaking.join();
    ::close(gate);
    const Result<Json> answer = first.get_future().get();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, nullptr) << "stopped before it began: no note";
    EXPECT_EQ(slot_pid(), 0);
    EXPECT_TRUE(children().empty()) << "the listing was killed and reaped, and no speech started";

    ::unsetenv("FAKE_ESPEAK_GATE");
    // Uses the same list again: a stop must neither be remembered as a result nor block later
    // listings.
    auto later = speak(app, source(list), "zweite", "de");
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(*later, nullptr) << "a German voice";
    EXPECT_EQ(launcher.listings().size(), 2u);
    // The second speak did start speech, which has to be ended before the check that no child is
    // left.
    stop_speaking(*state, list);
    EXPECT_TRUE(children().empty());
}

// Callers that arrive while the synthesizer is still listing share its one run;
// later calls take the kept list without starting a process.
TEST_F(VoiceQuery, ConcurrentCallersShareOneListing) {
    print_listing(std::string(kListing));
    const std::filesystem::path fifo = set_gate();
    VoiceList list;

    // Sized before the threads start, so the elements do not move, and each thread writes only its
    // own element, which needs no lock.
    std::vector<std::optional<ListedVoices>> seen(4);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&, &slot = slot] { slot = list.get(launcher); });
    // The gate holds the listing open while callers arrive. One that comes only after the close
    // finds the kept list, so the count of one holds whichever way the threads are scheduled.
    const int gate = wait_at_gate(fifo);
    ASSERT_GE(gate, 0) << "the listing never started";
    ::close(gate);
    for (auto& t : callers) t.join();

    EXPECT_EQ(launcher.listings().size(), 1u);
    for (const auto& s : seen) {
        ASSERT_TRUE(s && s->voices);
        EXPECT_EQ(*s, *seen[0]);
    }
    // The listing has fr-be and fr-ch ahead of fr-fr, so this answer also shows that the order of
    // preference reached the shared list.
    EXPECT_EQ(choose_voice(*seen[0]->voices, "fr"), "roa/fr");
    EXPECT_EQ(list.get(launcher), seen[0]);
    EXPECT_EQ(launcher.listings().size(), 1u) << "a later call starts no process";
    expect_listings_reaped();
}

}  // namespace
}  // namespace quorvel::testing
