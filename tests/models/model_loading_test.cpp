/*
 * Checks what loading the speech model does to three things together: the engine's loaded state,
 * the model file on disk and the events sent to the shell. Some tests call load_speech_model
 * directly with a scripted engine, whose return code and error text the test sets beforehand.
 * Others go through request_model_load and a job queue, and follow the outcome in a
 * SpeechModelState shared between the test and the worker's engine. The scripted engine's settings
 * and recorded calls are reached through static functions, so they outlive a test and have to be
 * reset before the next. The last test runs the same road with the linked engine and a real model
 * file.
 */
#include "models/model_loading.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fakes/fake_platform.hpp"
#include "speech/engine_binding.hpp"
#include "fakes/scripted_engine.hpp"
#include "speech_fixture.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedEngine;

// Ends in an open parenthesis on purpose: each expectation appends the reason and the closing one.
const std::string kDamaged = "The Quorvel model is damaged and was removed; please download it again. (";
const std::string kKept = std::string(kModelKept) + " (";

class ModelLoading : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the reset, the code, error text and calls left by an earlier test would leak
        // into this one.
        ScriptedEngine::reset();
        // An ofstream creates no folders and fails silently, so write_model depends on this folder
        // being there.
        fs::create_directories(fake.models_dir());
    }

    fs::path write_model(const std::string& bytes) {
        // The stream is a temporary: it is closed, and the bytes flushed, at the end of this
        // statement, before a caller can start a load. An existing file is truncated first.
        std::ofstream(model_path, std::ios::binary) << bytes;
        return model_path;
    }

    // The events sent so far (after the first `from`), as "name" or "name: text".
    std::vector<std::string> events(std::size_t from = 0) const {
        std::vector<std::string> out;
        auto all = fake.shell.events();
        // A payload that is neither null nor a string makes get<std::string>() throw, which fails
        // the test.
        for (std::size_t i = from; i < all.size(); ++i)
            out.push_back(all[i].payload.is_null() ? all[i].name
                                                   : all[i].name + ": " + all[i].payload.get<std::string>());
        return out;
    }

    // Declaration order matters here: app and model_path are initialised from fake, so it must
    // come before them.
    testing::FakePlatform fake;
    App app{fake.platform()};
    fs::path model_path = fake.models_dir() / "quorvel.nmod";
    SpeechEngine engine = ScriptedEngine::speech_engine(false);
};

TEST_F(ModelLoading, TheEngineDecidesAndTheFileFollows) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        std::int32_t code;
        bool loaded_before;
        bool loaded_after;
        bool file_kept;
        std::vector<std::string> events;
    };
    // The engine's return code alone separates the rows that have a file, as the error text is the
    // same for all of them. Zero and above (0, 7) means loaded; -5 costs the file and unloads a
    // model loaded before; -6 and -7 fail but leave the file. The size of the file plays no part:
    // an empty one is accepted with 0 and refused with -5. With no file the engine is not called,
    // so a model loaded before stays loaded.
    const Case cases[] = {
        {"accepted", "model bytes", 0, false, true, true, {"status-changed"}},
        {"accepted, positive code", "model bytes", 7, false, true, true, {"status-changed"}},
        {"refused",
         "model bytes",
         -5,
         true,
         false,
         false,
         {"error: " + kDamaged + "could not load the Quorvel model: bad signature)", "status-changed"}},
        {"empty file refused",
         "",
         -5,
         false,
         false,
         false,
         {"error: " + kDamaged + "could not load the Quorvel model: bad signature)", "status-changed"}},
        {"empty file accepted", "", 0, false, true, true, {"status-changed"}},
        // Failures that say nothing against the file keep it.
        {"out of memory",
         "model bytes",
         -7,
         false,
         false,
         true,
         {"error: " + kKept + "could not load the Quorvel model: bad signature)", "status-changed"}},
        {"recogniser failed",
         "model bytes",
         -6,
         false,
         false,
         true,
         {"error: " + kKept + "could not load the Quorvel model: bad signature)", "status-changed"}},
        {"missing file",
         std::nullopt,
         0,
         true,
         true,
         false,
         {"error: " + kDamaged + "No such file or directory (os error 2))", "status-changed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine::reset();
        ScriptedEngine::get().code = c.code;
        ScriptedEngine::get().error_text = "bad signature";
        // The fake shell keeps its events across rows, so each row compares only those after this
        // count.
        const std::size_t seen = fake.shell.events().size();
        // The row before may have left its file, and the missing-file row needs the path empty.
        // Removing a file that is not there is no error.
        fs::remove(model_path);
        if (c.file) write_model(*c.file);
        engine.model->set_loaded(c.loaded_before);

        load_speech_model(engine, app, model_path);

        EXPECT_EQ(engine.loaded(), c.loaded_after);
        EXPECT_EQ(fs::exists(model_path), c.file_kept);
        EXPECT_EQ(events(seen), c.events);
        const auto& calls = ScriptedEngine::get().calls;
        if (c.file) {
            // ASSERT rather than EXPECT, as calls[0] below must not be read from an empty list.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].model, *c.file) << "the whole file in one call";
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(ModelLoading, AFileThatCannotBeReadIsKeptAndTheLoadedModelStays) {
    // Linux lets a folder be opened for reading and fails only the read, with EISDIR (21). That
    // says nothing about a model's bytes, so nothing is removed or unloaded.
    fs::create_directories(model_path);  // a folder where the file should be
    engine.model->set_loaded(true);
    load_speech_model(engine, app, model_path);
    EXPECT_TRUE(engine.loaded());
    EXPECT_TRUE(ScriptedEngine::get().calls.empty());
    EXPECT_TRUE(fs::is_directory(model_path));
    EXPECT_EQ(events(), (std::vector<std::string>{"error: " + kKept + "Is a directory (os error 21))", "status-changed"}));
}

TEST_F(ModelLoading, AFifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    fs::create_directories(model_path.parent_path());
    // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here.
    // A loader that opened it that way would hang this test instead of failing an expectation.
    ASSERT_EQ(::mkfifo(model_path.c_str(), 0600), 0);
    load_speech_model(engine, app, model_path);
    EXPECT_FALSE(engine.loaded());
    EXPECT_TRUE(ScriptedEngine::get().calls.empty());
    EXPECT_EQ(events(), (std::vector<std::string>{"error: " + kKept + "Invalid argument (os error 22))",
                                                  "status-changed"}));
}

// With every file descriptor the process may have in use, the model cannot
// be opened: the file is kept for the next start.
TEST_F(ModelLoading, TooManyOpenFilesKeepsTheModel) {
    // The same road once while descriptors are left (no model yet): the
    // undefined-behaviour sanitizer checks an object's type at its first call
    // through a base class, with a pipe it could not open below.
    load_speech_model(engine, app, model_path);
    // Taken after the first load, which sent events of its own about the missing file.
    const std::size_t seen = fake.shell.events().size();
    write_model("model bytes");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // open returns the lowest free number, so every descriptor below it is in use. The limit is
    // one above the highest number allowed: if 0 to 2 are taken, this gives 3, and a limit of 3
    // leaves nothing to open (EMFILE, 24).
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it
    // again without privileges.
    rlimit exhausted = before;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    load_speech_model(engine, app, model_path);
    // Restored before any check, since later code and tests need descriptors again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_TRUE(fs::exists(model_path));
    EXPECT_TRUE(ScriptedEngine::get().calls.empty());
    EXPECT_EQ(events(seen), (std::vector<std::string>{"error: " + kKept + "Too many open files (os error 24))",
                                                      "status-changed"}));
}

// An "stt" worker whose engine shares `model` and is busy until `go` is set.
JobSender<SpeechEngine> held_worker(const std::shared_ptr<SpeechModelState>& model, std::shared_future<void> go) {
    // The lambda holds its own shared_ptr, so the test can read the state of the engine while the
    // worker is busy.
    auto jobs = start_worker<SpeechEngine>("stt-test", [model] {
        SpeechEngine engine = ScriptedEngine::speech_engine(false);
        engine.model = model;
        return engine;
    });
    // This first job keeps the worker occupied, so jobs queued after it stay pending until the
    // promise is fulfilled. The future is captured by copy and remains valid after this function
    // returns.
    submit_job(jobs, WorkerJob<SpeechEngine>([go](SpeechEngine&) { go.wait(); }));
    return jobs;
}

TEST_F(ModelLoading, RequestsRunInOrderOnTheWorkerEachWithItsEvents) {
    auto model = std::make_shared<SpeechModelState>();
    std::promise<void> go;
    auto jobs = held_worker(model, go.get_future().share());
    write_model("first");
    ScriptedEngine::get().code = -5;
    ScriptedEngine::get().error_text = "refused";
    // Both requests are queued behind the held job. The first is refused with -5 and removes the
    // file, which is why the second reports a missing file.
    request_model_load(app, jobs, model, model_path);
    request_model_load(app, jobs, model, model_path);  // finds the file gone
    // Known without asking the busy worker: loads are on their way.
    EXPECT_EQ(model->readiness(), SpeechModelState::Readiness::loading);
    go.set_value();
    EXPECT_FALSE(model->wait_loaded());  // the answer of the last load
    EXPECT_EQ(model->readiness(), SpeechModelState::Readiness::absent);
    // Queued after both loads, so once it answers, their events are complete and can be compared.
    auto loaded = run_job(jobs, [](SpeechEngine& e) { return e.loaded(); });
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "error: " + kDamaged + "could not load the Quorvel model: refused)",
                            "status-changed",
                            "error: " + kDamaged + "No such file or directory (os error 2))",
                            "status-changed",
                        }));
}

TEST_F(ModelLoading, ARequestToAWorkerThatIsGoneReportsNothing) {
    // Moving the receiver into the inner scope destroys it there, which leaves a sender with
    // nobody at the other end.
    auto [sender, receiver] = make_channel<WorkerJob<SpeechEngine>>();
    { auto gone = std::move(receiver); }
    write_model("model");
    auto model = std::make_shared<SpeechModelState>();
    request_model_load(app, JobSender<SpeechEngine>(std::move(sender)), model, model_path);
    EXPECT_EQ(model->readiness(), SpeechModelState::Readiness::absent) << "a dropped load is not waited for";
    EXPECT_FALSE(model->wait_loaded());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(fs::exists(model_path));
}

// The program's own road: the linked engine loads the model file from the
// build and recognises spoken English through the "stt" jobs.
TEST_F(ModelLoading, TheLinkedEngineLoadsAModelAndRecognisesSpeech) {
    auto model = std::make_shared<SpeechModelState>();
    auto jobs = start_worker<SpeechEngine>("stt", [model] {
        SpeechEngine engine;
        engine.model = model;
        return engine;
    });
    fs::copy_file(NEEDLE_PHRASES_MODEL_FILE, model_path);
    request_model_load(app, jobs, model, model_path);
    EXPECT_TRUE(model->wait_loaded());

    auto speech = needle_test::speak("open the front door");
    // No language is passed, yet the transcript has to name the one it is in.
    auto transcript = transcribe_clip(jobs, speech, std::nullopt);
    ASSERT_TRUE(transcript) << transcript.error().text();
    EXPECT_EQ(transcript->text, "Open the front door.");
    EXPECT_EQ(transcript->language, "en");
    EXPECT_EQ(events(), std::vector<std::string>{"status-changed"});

    // Stopping must also succeed when no step has been sent yet.
    ASSERT_TRUE(stop_stream_job(jobs));
    std::string streamed;
    // Feeds the clip in steps of 16000 samples, the last one cut to what is left: 40000 samples
    // would go as 16000, 16000 and 8000.
    for (std::size_t at = 0; at < speech.size(); at += 16000) {
        std::vector<float> step(speech.begin() + std::ptrdiff_t(at),
                                speech.begin() + std::ptrdiff_t(std::min(at + 16000, speech.size())));
        auto update = stream_step_job(jobs, std::move(step), std::string("en"));
        ASSERT_TRUE(update) << update.error().text();
        streamed += update->text;
    }
    // Each step returns only new text, and stopping returns what was still held back. Joined, they
    // must equal the transcript of the whole clip.
    auto rest = stop_stream_job(jobs);
    ASSERT_TRUE(rest);
    streamed += rest->text;
    EXPECT_EQ(streamed, "Open the front door.");

    // The language is refused even though the step carries no samples.
    auto refused = stream_step_job(jobs, {}, std::string("de"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "speech engine error: language 'de' is not supported: this engine recognises English ('en') only");

    // A damaged file is refused by the engine, removed, and reported.
    std::ofstream(model_path, std::ios::binary) << "not a model";
    request_model_load(app, jobs, model, model_path);
    // An empty job serves as a barrier: jobs run in order, so its answer means the load before it
    // has finished with the file and the events.
    ASSERT_TRUE(run_job(jobs, [](SpeechEngine&) {}));
    EXPECT_FALSE(fs::exists(model_path));
    // One event from the good load and two from the refused one; the assert also guards the index
    // below.
    ASSERT_EQ(events().size(), 3u);
    EXPECT_EQ(events()[1], "error: " + kDamaged +
                               "could not load the Quorvel model: not a speech model file (its first bytes are not "
                               "the model signature))");
    auto ready = run_job(jobs, [](SpeechEngine& e) { return e.loaded(); });
    EXPECT_FALSE(*ready);
}

}  // namespace
}  // namespace quorvel
