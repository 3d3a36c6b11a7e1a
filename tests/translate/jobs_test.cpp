#include "translate/translation_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "support/eventually.hpp"
#include "translate/pack_fixture.hpp"
#include "translate/tokenizer_file.hpp"
#include "translate/translate_text.hpp"

namespace quorvel {
namespace {

using testing::install_copy_pack;

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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

// Tokenizer files on which sentencepiece crashes (while the pack loads, or
// at its first translation) give the damaged pack's message: the two of the
// report and their kin, one of each kind made here, and the files a fuzzer
// found with no check in front of the library (committed with the tokenizer
// fuzz target's seeds).
TEST_F(TranslationJobs, DamagedTokenizersGiveTheDamagedPacksMessageNotACrash) {
    struct Case {
        std::string name;
        std::string model;
        std::string reason;  // empty: any
    };
    const auto small = [](const std::function<void(testing::TokenizerFile&)>& change) {
        testing::TokenizerFile file = testing::tokenizer_with_pieces(30);
        change(file);
        return file.bytes();
    };
    const auto garbage = testing::charsmap({testing::trie_unit(0, 0x3fffff00)}, std::string("x\0", 2));
    std::vector<Case> cases = {
        // A segmentation fault at the first translation, a stack overflow while loading.
        {"a normalization table of garbage", small([&](auto& f) { f.charsmap = garbage; }),
         "its normalizer: its trie reaches past its end from unit 0"},
        {"a piece of 256 KiB", small([](auto& f) { f.pieces.push_back({std::string(256 * 1024, 'q'), 0.f}); }),
         "piece 33 is longer than 1,024 bytes (262,144)"},
        // A segmentation fault while decoding; an exception darts-clone throws out of the library
        // while loading (which ends a program that does not catch it, as the fuzzer's did).
        {"a decoding table of garbage", small([&](auto& f) { f.denormalizer_charsmap = garbage; }),
         "its denormalizer: its trie reaches past its end from unit 0"},
        {"a piece that begins with NUL", small([](auto& f) { f.pieces[5].text.insert(0, 1, '\0'); }),
         "piece 5 holds a NUL byte"},
    };
    for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_SOURCE_DIR "/fuzz/corpus/tokenizer"))
        if (entry.path().filename().string().starts_with("found_"))
            cases.push_back({entry.path().filename().string(), read_bytes(entry.path()), ""});
    ASSERT_GE(cases.size(), 8u);

    install_copy_pack(packs(), "de", "en");
    const auto file = packs() / "de_en" / "sentencepiece.model";
    const std::string damaged = "the de\u2192en language pack is damaged: " + file.string() + ": ";
    const std::string remedy = "; delete German under Languages\u2026 and download it again";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(file, c.model);
        auto answer = translate_text(app, "Hallo Welt.", "de", "en");
        ASSERT_FALSE(answer);
        const std::string text = answer.error().text();
        if (!c.reason.empty()) {
            EXPECT_EQ(text, damaged + c.reason + remedy);
        }
        EXPECT_TRUE(text.starts_with(damaged) && text.ends_with(remedy)) << text;
    }
}

// Holds the loads of one pack until released; the others load at once.
struct HeldLoads {
    explicit HeldLoads(std::string key) : key(std::move(key)) {}
    std::string key;
    std::atomic<int> started{0};  // loads of `key` begun
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    PackCache::Loader loader() {
        return [this](const std::filesystem::path& dir, const std::string& from, const std::string& to) {
            if (from + "_" + to == key) {
                ++started;
                released.wait();
            }
            return load_pack(dir, from, to);
        };
    }
};

// A pack that takes long to load (a large tokenizer, the weights) holds up
// only the jobs that need it, the jobs of its request and the jobs that are
// not translations queued after it; the others run meanwhile.
TEST_F(TranslationJobs, APackLoadingHoldsUpOnlyWhatWaitsForIt) {
    install_copy_pack(packs(), "de", "en");
    install_copy_pack(packs(), "en", "fr");
    ASSERT_TRUE(translate_text(app, "Hello.", "en", "fr"));  // en_fr is open
    auto held = std::make_shared<HeldLoads>("de_en");
    ASSERT_TRUE(run_job(state->translate_jobs, [&](PackCache& cache) { cache.loader = held->loader(); }));
    std::future<Result<std::string>> other;
    std::future<Status> in_order;
    // Released before the futures wait for their threads, also when an assertion fails.
    struct ReleaseAtEnd {
        HeldLoads& loads;
        ~ReleaseAtEnd() {
            if (loads.released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loads.release.set_value();
        }
    } release_at_end{*held};

    queue_translation(app, state->translate_jobs, "Hallo.", "de", "en", false);
    ASSERT_TRUE(testing::eventually([&] { return held->started == 1; }));
    queue_translation(app, state->translate_jobs, " ", "de", "en", false);       // its request: after it
    queue_translation(app, state->translate_jobs, "Gut.", "de", "fr", false);    // needs it (and the open en_fr)

    // Another pair whose pack is open is translated while de_en loads.
    other = std::async(std::launch::async, [&] { return translate_text(app, "Bonjour.", "en", "fr"); });
    ASSERT_EQ(other.wait_for(testing::kHangGuard), std::future_status::ready);
    auto answer = other.get();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "Bonjour.");
    EXPECT_TRUE(translations().empty());

    // Any other job: after every job queued before it.
    std::atomic<std::size_t> events_at_end_of_queue{99};
    in_order = std::async(std::launch::async, [&] {
        return run_job(state->translate_jobs, [&](PackCache&) {
            events_at_end_of_queue = fake.shell.events_named("translation").size();
        });
    });
    EXPECT_EQ(in_order.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    held->release.set_value();
    ASSERT_TRUE(in_order.get());
    EXPECT_EQ(events_at_end_of_queue, 3u);
    const auto events = translations();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["text"], "Hallo.");
    EXPECT_EQ(events[1]["text"], "");
    EXPECT_EQ(events[2]["text"], "Gut.");
    EXPECT_EQ(held->started, 1);  // one load for both jobs that needed it
}

TEST_F(TranslationJobs, ALoadThatThrowsFailsItsJobsOnly) {
    ASSERT_TRUE(run_job(state->translate_jobs, [](PackCache& cache) {
        cache.loader = [](const std::filesystem::path&, const std::string&, const std::string&) -> Result<LoadedPack> {
            throw std::runtime_error("out of luck");
        };
    }));
    auto answer = translate_text(app, "Hallo.", "de", "en");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "the de\u2192en language pack could not be loaded: out of luck");
    EXPECT_EQ(*translate_text(app, "Hallo.", "de", "de"), "Hallo.");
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
