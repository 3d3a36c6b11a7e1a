#include "translate/translation_jobs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "translate/pack_fixture.hpp"
#include "translate/translate_text.hpp"

namespace quorvel {
namespace {

using testing::install_copy_pack;

class TranslationJobs : public testing::AppFixture {
protected:
    void SetUp() override { start(); }
    // No job may outlive the App it reports to.
    void TearDown() override {
        if (state) {
            ASSERT_TRUE(run_job(state->translate_jobs, [](PackCache&) {}));
        }
    }

    // Translations can be slow on a busy machine; a missing event still fails.
    bool wait_for_translations(std::size_t count) {
        return fake.shell.wait_for("translation", count, std::chrono::minutes(5));
    }

    std::filesystem::path packs() { return fake.models_dir() / "packs"; }

    // The keys of the worker's open packs.
    std::vector<std::string> open_keys() {
        auto keys = run_job(state->translate_jobs, [](PackCache& cache) {
            std::vector<std::string> out;
            for (const auto& pack : cache.open_packs) out.push_back(pack.key);
            return out;
        });
        EXPECT_TRUE(keys);
        return keys ? *keys : std::vector<std::string>{};
    }

    std::vector<Json> translations() {
        std::vector<Json> out;
        for (const auto& event : fake.shell.events_named("translation")) {
            EXPECT_EQ(event.window, "");  // to every window
            out.push_back(event.payload);
        }
        return out;
    }
};

TEST_F(TranslationJobs, TranslateGeneratedPacksEndToEnd) {
    install_copy_pack(packs(), "de", "en", "<2en>");
    install_copy_pack(packs(), "en", "fr", "<2fr>");
    const std::string text = "  Hallo Welt.  Wie geht es dir?\n";

    auto one_hop = translate_text(app, text, "de", "en");
    ASSERT_TRUE(one_hop) << one_hop.error().text();
    EXPECT_EQ(*one_hop, "<2en> Hallo Welt. <2en> Wie geht es dir?");

    auto pivoted = translate_text(app, text, "de", "fr");
    ASSERT_TRUE(pivoted) << pivoted.error().text();
    EXPECT_EQ(*pivoted, "<2fr> <2en> Hallo Welt. <2fr> <2en> Wie geht es dir?");

    queue_translation(app, state->translate_jobs, "Gut, danke! Bonjour", "de", "fr", true);
    ASSERT_TRUE(wait_for_translations(1));
    EXPECT_EQ(translations().front().dump(),
              R"({"text":"<2fr> <2en> Gut, danke! <2fr> <2en> Bonjour","append":true,"error":null})");
    EXPECT_EQ(open_keys(), (std::vector<std::string>{"de_en", "en_fr"}));
}

TEST_F(TranslationJobs, EventsCarryTheTextOrTheFailureInQueueOrder) {
    queue_translation(app, state->translate_jobs, "Hallo.", "de", "en", true);
    queue_translation(app, state->translate_jobs, " \n ", "de", "en", false);
    queue_translation(app, state->translate_jobs, "Hallo.", "de", "fr", false);
    ASSERT_TRUE(wait_for_translations(3));
    const auto events = translations();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].dump(),
              R"({"text":"","append":true,"error":"Translation failed: the de→en language pack is not installed"})");
    EXPECT_EQ(events[1].dump(), R"({"text":"","append":false,"error":null})");
    EXPECT_EQ(events[2].dump(),
              R"({"text":"","append":false,"error":"Translation failed: the de→en language pack is not installed"})");
}

TEST_F(TranslationJobs, AFailureKeepsItsWholeCauseChain) {
    install_copy_pack(packs(), "de", "en");
    std::filesystem::remove(packs() / "de_en" / "sentencepiece.model");
    queue_translation(app, state->translate_jobs, "Hallo.", "de", "en", false);
    ASSERT_TRUE(wait_for_translations(1));
    const std::string error = translations().front()["error"];
    EXPECT_TRUE(error.starts_with("Translation failed: the de\u2192en language pack is damaged: ")) << error;

    auto answer = translate_text(app, "Hallo.", "de", "en");
    ASSERT_FALSE(answer);
    EXPECT_EQ("Translation failed: " + answer.error().text(), error);
}

struct CommandCase {
    const char* name;
    std::string text, from, to;
    std::string answer;  // or the rejection
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class TranslateTextCommand : public TranslationJobs, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(TranslateTextCommand, ChecksTheCodesThenTranslates) {
    const CommandCase& c = GetParam();
    auto answer = translate_text(app, c.text, c.from, c.to);
    EXPECT_EQ(answer ? *answer : answer.error().text(), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranslateTextCommand,
    ::testing::Values(
        CommandCase{"Arabic source refused before the target", "x", "ar", "xx",
                    "'ar' can't be spoken, only translated into"},
        CommandCase{"source outside the table", "x", "EN", "de", "'EN' can't be spoken, only translated into"},
        CommandCase{"target outside the table", "x", "de", "xx", "unsupported language 'xx'"},
        CommandCase{"same language needs no pack", "  Hello.   World  ", "en", "en", "Hello. World"},
        CommandCase{"empty text", "", "de", "ar", ""},
        CommandCase{"Arabic target without pack", "Hallo.", "de", "ar", "the de\u2192en language pack is not installed"},
        CommandCase{"missing pack", "Hello.", "en", "pl", "the en\u2192pl language pack is not installed"}));

TEST_F(TranslationJobs, RefusedCodesQueueNothingAndAnswersWaitTheirTurn) {
    std::promise<void> release;
    std::vector<std::string> order;  // written on the worker only
    submit_job<PackCache>(state->translate_jobs, [gate = release.get_future().share(), &order](PackCache&) {
        gate.wait();
        order.push_back("long job");
    });

    // Refused before anything is queued, so the busy worker does not hold it up.
    auto refused = translate_text(app, "x", "de", "xx");
    EXPECT_EQ(refused.error().text(), "unsupported language 'xx'");

    auto waiting = std::async(std::launch::async, [&] { return translate_text(app, "Hello.", "en", "en"); });
    release.set_value();
    auto answer = waiting.get();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "Hello.");
    EXPECT_EQ(order, (std::vector<std::string>{"long job"}));
}

TEST_F(TranslationJobs, ClearingEmptiesTheCacheWithAndWithoutWaiting) {
    install_copy_pack(packs(), "de", "en");
    ASSERT_TRUE(translate_text(app, "Hallo.", "de", "en"));
    ASSERT_EQ(open_keys(), (std::vector<std::string>{"de_en"}));
    ASSERT_TRUE(clear_pack_cache(state->translate_jobs));
    EXPECT_TRUE(open_keys().empty());

    ASSERT_TRUE(translate_text(app, "Hallo.", "de", "en"));
    queue_pack_cache_clear(state->translate_jobs);
    EXPECT_TRUE(open_keys().empty());  // asked behind the queued clear
}

TEST(TranslationJobsWithoutWorker, WaitingCallersGetTheCrash) {
    auto [sender, receiver] = make_channel<WorkerJob<PackCache>>();
    { auto gone = std::move(receiver); }
    const JobSender<PackCache> jobs(std::move(sender));
    EXPECT_EQ(clear_pack_cache(jobs).error().text(), "internal error: the job crashed");
    EXPECT_EQ(translate_text_job(jobs, "Hello.", "en", "de").error().text(), "internal error: the job crashed");
    queue_pack_cache_clear(jobs);  // dropped without a word
}

}  // namespace
}  // namespace quorvel
