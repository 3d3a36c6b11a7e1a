/*
 * Runs commands by name through handle_invoke against an app on fake platform services, and checks
 * the answer together with what the command left behind in shared state, shell events and spawned
 * processes. Calls pass through invoke_payload, which turns the responder callback into a future
 * and waits on it, so tests read as if commands were synchronous. Rejections are compared as whole
 * strings, so a change in wording fails here. Process checks index fake.processes.records in spawn
 * order, so an added or reordered spawn shifts the indexes that follow.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app_fixture.hpp"
#include "tts/speech_output.hpp"

namespace quorvel {
namespace {

using testing::AppFixture;

// What the responder was handed. When ok is false, value is a JSON string with the error text.
struct Answer {
    bool ok = false;
    Json value;
};

class CommandsTest : public AppFixture {
protected:
    // The app is up before the test body runs. A failed ASSERT inside start() makes GoogleTest
    // skip the body, so no test goes on with an app whose setup failed.
    void SetUp() override { start(); }

    // Invokes a command and waits for its answer (async ones answer from another thread).
    std::optional<Answer> invoke(const std::string& name, Json args = Json::object()) {
        return invoke_payload(name, std::move(args));
    }
    // An empty result means either that handle_invoke did not take the command or that no answer
    // came within 10 seconds. Only the second also records a test failure, so a test that expects
    // an unhandled name cannot pass because of a timeout.
    std::optional<Answer> invoke_payload(const std::string& name, CommandPayload payload) {
        // Shared with the callback, so an answer that arrives after the timeout still finds a live
        // promise. The promise takes one value: a command that answered twice would make set_value
        // throw.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Responder responder([promise](bool ok, const Json& value) { promise->set_value({ok, value}); });
        // Return before waiting when the name is not handled, since nobody would ever fill the
        // promise.
        if (!handle_invoke(app, CommandCall{CommandArgs(name, std::move(payload)), responder})) return std::nullopt;
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return std::nullopt;
        }
        return future.get();
    }

    // The ASSERT leaves only this helper, so the calling test continues with its next check after
    // a failure here.
    void expect_rejected(const std::string& name, const Json& args, const std::string& message) {
        auto answer = invoke(name, args);
        ASSERT_TRUE(answer) << name;
        EXPECT_FALSE(answer->ok) << name << " " << args.dump();
        EXPECT_EQ(answer->value, message) << name << " " << args.dump();
    }
};

// Names are matched exactly: a changed case, a trailing blank, an added character or an empty name
// is not handled at all, rather than answered with an error.
TEST_F(CommandsTest, UnknownNamesAreNotHandled) {
    for (const char* name : {"Get_status", "get_status ", "", "speak2", "GET_STATUS"})
        EXPECT_FALSE(invoke(name)) << name;
}

// One call and the error it must give. A null message stands for the missing key text about
// `enabled`, which is built when the case runs.
struct ArgCase {
    const char* command;
    Json args;
    const char* message;
};

TEST_F(CommandsTest, ArgumentErrorsHaveExactTexts) {
    // Builds the text for an absent key. For key "text" and command "speak" it gives "invalid args
    // `text` for command `speak`: command speak missing required key text".
    auto missing_text = [](std::string key, std::string command) {
        return "invalid args `" + key + "` for command `" + command + "`: command " + command +
               " missing required key " + key;
    };
    // Arguments are checked in a fixed order and the first fault is the one reported. The first
    // case leaves out `meeting` and `from` but is told about `live`; the second supplies valid
    // `live` and `meeting` so that the check gets as far as `from`. A mode may be a string or a
    // map with a single key, which is why the number inside {"spoken": 1} is what gets refused
    // there.
    const std::vector<ArgCase> cases = {
        {"start_recording", {{"live", "true"}, {"to", "de"}},
         "invalid args `live` for command `start_recording`: invalid type: string \"true\", expected a boolean"},
        {"start_recording", {{"live", false}, {"meeting", false}, {"from", 3}, {"to", "de"}},
         "invalid args `from` for command `start_recording`: invalid type: integer `3`, expected a string"},
        {"translate_text", {{"text", nullptr}},
         "invalid args `text` for command `translate_text`: invalid type: null, expected a string"},
        {"set_dictation_mode", {{"mode", "Spoken"}},
         "invalid args `mode` for command `set_dictation_mode`: unknown variant `Spoken`, expected `spoken` or `translated`"},
        {"set_dictation_mode", {{"mode", {{"spoken", 1}}}},
         "invalid args `mode` for command `set_dictation_mode`: invalid type: integer `1`, expected unit"},
        {"set_dictation_mode", {{"mode", Json::object()}},
         "invalid args `mode` for command `set_dictation_mode`: invalid value: map, expected map with a single key"},
        {"set_dictation_mode", {{"mode", true}},
         "invalid args `mode` for command `set_dictation_mode`: invalid type: boolean `true`, expected string or map"},
        {"set_dictation", {{"defaultMode", "bad"}}, nullptr},  // enabled is reported first
        {"set_dictation", {{"enabled", true}, {"defaultMode", "Translated"}},
         "invalid args `defaultMode` for command `set_dictation`: unknown variant `Translated`, expected `spoken` or `translated`"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.message ? c.message : missing_text("enabled", c.command);
        expect_rejected(c.command, c.args, expected);
    }

    // The key each command reports when it gets no arguments, which pins the key it checks first.
    // For example, start_recording with an empty object complains about `live` and not about `to`.
    const std::vector<std::pair<std::string, std::string>> first_keys = {
        {"start_recording", "live"}, {"translate_text", "text"}, {"speak", "text"},      {"download", "id"},
        {"cancel_download", "id"},   {"delete_language", "code"}, {"transcribe_file", "path"},
        {"reveal_file", "path"},     {"set_dictation", "enabled"}, {"set_dictation_mode", "mode"},
        {"set_target_language", "code"}};
    for (const auto& [command, key] : first_keys) expect_rejected(command, Json::object(), missing_text(key, command));

    // With the first key present, the check moves on to the next one. `to` is given here, so the
    // message can only concern `from`.
    expect_rejected("translate_text", {{"text", "Hallo"}, {"to", "en"}}, missing_text("from", "translate_text"));
    expect_rejected("speak", {{"text", "x"}}, missing_text("language", "speak"));

    // A bytes payload has no keys to look up, so the error says so instead of calling `id`
    // missing.
    auto bytes = invoke_payload("download", std::vector<std::uint8_t>{1, 2});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->value, "invalid args `id` for command `download`: command download expected a value for key id "
                            "but the IPC call used a bytes payload");
}

TEST_F(CommandsTest, DownloadChecksTheIdAndStartsOneInstallationPerId) {
    // Ids are compared exactly, so "DE" is refused although "de" is accepted below. The refused id
    // is quoted back unchanged, even when it is empty.
    for (const char* id : {"en", "Quorvel", "DE", ""})
        expect_rejected("download", {{"id", id}}, "unknown download '" + std::string(id) + "'");

    // Keep "de" in the map as if its installation were running.
    RunningDownload running;
    // The map gets a copy, but its cancel member points at the same flag as the local one. That
    // lets the test watch the flag through `running` later on.
    state->downloads.with([&](auto& d) { d.emplace("de", running); });
    auto answer = invoke("download", {{"id", "de"}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, nullptr);
    // This compares the pointers, not the flag values: an entry replaced by a second installation
    // would carry a different flag.
    EXPECT_EQ(state->downloads.get().at("de").cancel, running.cancel) << "the running installation is kept";

    answer = invoke("cancel_download", {{"id", "de"}});
    ASSERT_TRUE(answer && answer->ok);
    // Cancelling only raises the flag. Removing the entry is left to the end of the installation,
    // and none is really running here, so the entry must still be there.
    EXPECT_TRUE(running.cancel->load());
    EXPECT_TRUE(state->downloads.get().count("de")) << "the entry stays until the installation ends";

    answer = invoke("cancel_download", {{"id", "fr"}});
    ASSERT_TRUE(answer && answer->ok) << "cancelling what is not downloading is fine";

    // A new id starts an installation, which always ends with a final event
    // (the packs are in place already, so nothing is fetched).
    make_pack("en", "fr");
    // Both directions are needed for "fr", since a pack folder covers one direction only.
    make_pack("fr", "en");
    answer = invoke("download", {{"id", "fr"}});
    ASSERT_TRUE(answer && answer->ok);
    // The ok answer says nothing about the outcome, which arrives as a shell event, so wait for
    // that before reading the list.
    ASSERT_TRUE(fake.shell.wait_for("download"));
    const Json final_event = fake.shell.events_named("download").back().payload;
    EXPECT_EQ(final_event["id"], "fr");
    EXPECT_EQ(final_event["finished"], true);
    EXPECT_EQ(final_event["error"], nullptr);
    // Checked without further waiting, so the entry has to be gone by the time the final event can
    // be seen.
    EXPECT_FALSE(state->downloads.get().count("fr"));
}

TEST_F(CommandsTest, RevealFile) {
    const auto file = fake.temp / "Meeting 2026-12-16 10.00.md";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // command looks for it.
    std::ofstream(file) << "# x";
    auto answer = invoke("reveal_file", {{"path", file.string()}});
    ASSERT_TRUE(answer && answer->ok) << answer->value;
    ASSERT_EQ(fake.processes.records.size(), 1u);
    // The file manager is given the folder that holds the file, not the file itself.
    EXPECT_EQ(fake.processes.records[0]->request.argv, (std::vector<std::string>{"xdg-open", fake.temp.path().string()}));

    // A folder gets the same refusal as a missing file, even though it exists: only a file can be
    // revealed.
    for (const std::string& path : {fake.temp.path().string(), (fake.temp / "gone.md").string()})
        expect_rejected("reveal_file", {{"path", path}}, path + " no longer exists");

    // A failure to start the program reaches the caller with its system text unchanged.
    fake.processes.fail = "No such file or directory (os error 2)";
    expect_rejected("reveal_file", {{"path", file.string()}}, "No such file or directory (os error 2)");
}

// The system reads a path only up to a NUL, so what follows it would go
// unseen: "speech.wav\0.txt" would open speech.wav. Such a path is refused
// before anything is opened, shown with the NUL escaped.
TEST_F(CommandsTest, PathsHoldingANulAreRefused) {
    const std::string folder = fake.temp.path().string();
    // The paths below, cut at their NUL, name these real files in three of the four cases. A
    // command that looked at the cut path would find something and not give the expected error.
    std::ofstream(fake.temp / "speech.wav") << "RIFF";
    std::ofstream(fake.temp / "manifest.json") << "{}";
    struct Case {
        const char* command;
        std::string path;
        Json other_args;
        std::string path_as_shown;
    };
    // Each NUL is appended as std::string(1, '\0'), because a string built from a plain literal
    // would end at the first NUL. The shown form spells it as a backslash followed by u0000, six
    // visible characters.
    const std::vector<Case> cases = {
        {"transcribe_file", folder + "/speech.wav" + std::string(1, '\0') + ".txt", {{"from", nullptr}, {"to", "de"}},
         folder + "/speech.wav\\u0000.txt"},
        {"transcribe_file", folder + "/speech.wav" + std::string(1, '\0'), {{"from", "en"}, {"to", "de"}},
         folder + "/speech.wav\\u0000"},
        {"reveal_file", folder + "/manifest.json" + std::string(1, '\0') + "/does-not-exist", Json::object(),
         folder + "/manifest.json\\u0000/does-not-exist"},
        {"reveal_file", std::string(1, '\0'), Json::object(), "\\u0000"},
    };
    // The expected text is the same for both commands apart from the command name and the shown
    // path.
    for (const Case& c : cases) {
        Json args = c.other_args;
        args["path"] = c.path;
        auto answer = invoke(c.command, args);
        ASSERT_TRUE(answer) << c.command;
        EXPECT_FALSE(answer->ok) << c.path_as_shown;
        EXPECT_EQ(answer->value, "invalid args `path` for command `" + std::string(c.command) +
                                     "`: invalid value: string \"" + c.path_as_shown +
                                     "\", expected a path without NUL characters");
    }
    EXPECT_TRUE(fake.processes.records.empty()) << "no file manager was asked";
    EXPECT_TRUE(fake.shell.events().empty()) << "no transcription started";
}

TEST_F(CommandsTest, DictationInlineCommands) {
    auto answer = invoke("set_dictation_mode", {{"mode", "translated"}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(dictation->current_mode->get(), DictationMode::translated);
    // The mode in use and the saved default are separate values: this command changes the first
    // and leaves the second at spoken.
    EXPECT_EQ(dictation->settings.get(), Settings{}) << "settings are not touched";

    expect_rejected("set_dictation_mode", {{"mode", "Spoken"}},
                    "invalid args `mode` for command `set_dictation_mode`: unknown variant `Spoken`, expected `spoken` or `translated`");
    // Still translated from the call before, so a refused mode does not reset the current one.
    EXPECT_EQ(dictation->current_mode->get(), DictationMode::translated);

    answer = invoke("set_target_language", {{"code", "en"}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(dictation->target_language.get(), "en");
    for (const char* code : {"EN", ""})
        expect_rejected("set_target_language", {{"code", code}}, "unsupported language '" + std::string(code) + "'");
    EXPECT_EQ(dictation->target_language.get(), "en");

    answer = invoke("get_dictation");
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value["shortcuts"], Json::array({"Alt+Space", "Alt+Shift+Space"}));

    // A mode written as a map with one key and a null value is accepted like the plain string
    // "translated".
    answer = invoke("set_dictation", {{"enabled", false}, {"defaultMode", {{"translated", nullptr}}}});
    ASSERT_TRUE(answer && answer->ok) << answer->value;
    EXPECT_EQ(dictation->settings.get(), (Settings{false, DictationMode::translated}));

    // This command needs no arguments, so a bytes payload is no error here, unlike for download.
    answer = invoke_payload("open_accessibility_settings", std::vector<std::uint8_t>{});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, nullptr);
}

// The errors expected here come from the commands' own checks, after the arguments were read. That
// also shows that a null `from` is accepted, where translate_text refuses a null `text`.
TEST_F(CommandsTest, RecordingCommandsReachTheirBodies) {
    expect_rejected("start_recording", {{"live", false}, {"meeting", false}, {"from", nullptr}, {"to", "xx"}},
                    "unsupported language 'xx'");
    expect_rejected("start_recording", {{"live", true}, {"meeting", false}, {"from", "en"}, {"to", "de"}},
                    "The Quorvel model isn't ready yet.");
    // Stopping with no recording under way succeeds with null, and doing it a second time changes
    // nothing.
    for (int i = 0; i < 2; ++i) {
        auto stopped = invoke("stop_recording");
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(stopped->ok);
        EXPECT_EQ(stopped->value, Json(nullptr));
    }
}

TEST_F(CommandsTest, GetStatusAndStopSpeakingAnswerFromTheirOwnThread) {
    auto answer = invoke("get_status");
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value["quorvel_size"], manifest().quorvel.size);  // the compiled-in manifest

    // Plant a process as the current speaker. The state takes ownership, while the fake's record
    // stays readable after the process object is gone.
    auto process = fake.processes.spawn(SpawnRequest{{"speaker"}, {}, ChildStream::pipe});
    state->speaker = std::move(*process);
    answer = invoke("stop_speaking");
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(state->speaker, nullptr);
    EXPECT_TRUE(fake.processes.records[0]->terminated);
    EXPECT_TRUE(fake.processes.records[0]->stdin_closed);
    // Stopping also waits for the ended process, exactly once.
    EXPECT_EQ(fake.processes.records[0]->waits, 1);

    answer = invoke("stop_speaking");
    ASSERT_TRUE(answer && answer->ok) << "nothing to stop is fine";
}

// The only test here that speaks: the voice list is queried once per process.
TEST_F(CommandsTest, SpeakStartsTheFixedSpeechProcessWithTheTextOnItsInput) {
    // The voice table has to be in place before the first speak, because its result is kept. The
    // "de" row leads to voice "gmw/de", taken from the File column.
    fake.processes.stdout_text =
        "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
        " 5  de              --/M      German             gmw/de               \n"
        " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n";
    // This takes records[0], so the voice query lands in records[1] and the speech in records[2].
    auto previous = fake.processes.spawn(SpawnRequest{{"earlier speech"}, {}, ChildStream::pipe});
    state->speaker = std::move(*previous);

    // Quotes, a command substitution and a newline would all be altered or run if the text ever
    // became part of a shell command line.
    auto answer = invoke("speak", {{"text", "Guten Tag; \"$(rm -rf x)\"\n"}, {"language", "de"}});
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "");
    EXPECT_EQ(answer->value, nullptr);

    // A reference, so the processes spawned by the later calls show up in it too.
    auto& records = fake.processes.records;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0]->terminated) << "the earlier speech was stopped";
    EXPECT_EQ(records[0]->waits, 1);

    const SpawnRequest& query = records[1]->request;
    EXPECT_EQ(query.argv, (std::vector<std::string>{"espeak-ng", "--voices"}));
    EXPECT_EQ(query.stdin_stream, ChildStream::null);
    EXPECT_EQ(query.stdout_stream, ChildStream::pipe);
    EXPECT_EQ(records[1]->waits, 1);

    // The script is constant: the voice arrives through an environment variable that is expanded
    // inside double quotes, and the text through standard input. The last argument,
    // "quorvel-speech", becomes $0 of the shell.
    const SpawnRequest& speech = records[2]->request;
    EXPECT_EQ(speech.argv, (std::vector<std::string>{"/bin/sh", "-c", "exec espeak-ng -v \"$QUORVEL_VOICE\" -b 1 --stdin",
                                                     "quorvel-speech"}));
    EXPECT_EQ(speech.extra_env, (std::vector<std::pair<std::string, std::string>>{{"QUORVEL_VOICE", "gmw/de"}}));
    EXPECT_EQ(speech.stdin_stream, ChildStream::pipe);
    EXPECT_EQ(speech.stdout_stream, ChildStream::null);
    EXPECT_EQ(speech.stderr_stream, ChildStream::inherit);
    EXPECT_EQ(records[2]->stdin_bytes, "Guten Tag; \"$(rm -rf x)\"\n");
    // Closing the input marks the end of the text. The process itself is left running, owned by
    // state->speaker so that a later call can stop it.
    EXPECT_TRUE(records[2]->stdin_closed);
    EXPECT_FALSE(records[2]->terminated);
    ASSERT_NE(state->speaker, nullptr);
    // Pid 3 belongs to the third process spawned, so the stored speaker is the speech and not the
    // voice query.
    EXPECT_EQ(state->speaker->pid(), 3);

    // No Polish voice: the default voice speaks, with the note; no second query.
    answer = invoke("speak", {{"text", "Dzie\u0144 dobry"}, {"language", "pl"}});
    ASSERT_TRUE(answer && answer->ok);
    // A missing voice is not an error: the answer is ok and carries the note where a normal one
    // carries null.
    EXPECT_EQ(answer->value, std::string(kNoVoiceNote));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(records[2]->terminated);
    EXPECT_EQ(records[3]->request.extra_env, (std::vector<std::pair<std::string, std::string>>{{"QUORVEL_VOICE", ""}}));

    // The earlier speech is stopped before the new one is attempted, so after this failure nothing
    // is left speaking and the speaker is null.
    fake.processes.missing.insert("espeak-ng");
    expect_rejected("speak", {{"text", "x"}, {"language", "en"}}, "couldn't start the system voice");
    EXPECT_TRUE(records[3]->terminated) << "the speech before was stopped all the same";
    EXPECT_EQ(state->speaker, nullptr);

    // A failed spawn gives the same fixed text; unlike reveal_file, speak does not pass the
    // system's message on.
    fake.processes.missing.clear();
    fake.processes.fail = "No such file or directory (os error 2)";
    expect_rejected("speak", {{"text", "x"}, {"language", "en"}}, "couldn't start the system voice");
}

}  // namespace
}  // namespace quorvel
