// How the cutting of a file into windows serves the user: the word error rate of
// a long file's transcript, and how long the engine is held at a time (what a
// dictation's step, or the end of the program, waits for at most).
//
// The file: 24 sentences in eight espeak-ng voices and speeds, flite's four
// voices and twelve of Allison Smith's recorded prompts (when flite and
// asterisk-core-sounds-en-wav are installed), each followed by a pause of 0.3
// to 1.2 s, nearly 4 minutes in all. Each plan runs in a process of its own (the
// engine is one per process), a few at a time.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "session/file_transcription.hpp"
#include "speech_bench.hpp"
#include "speech_fixture.hpp"

namespace {

using namespace quorvel;

const char kUsage[] =
    "usage: file_windows_bench [--jobs N] [MODEL_FILE]\n"
    "\n"
    "Word error rate and the engine's longest hold (one window's wall-clock and CPU time) for\n"
    "a file of nearly 4 minutes transcribed in windows of 30, 15, 8 and 5 s, cut at their full\n"
    "length or in a pause near their end.\n"
    "\n"
    "  MODEL_FILE   a speech model file (default: the build's general English model)\n"
    "  --jobs N     plans transcribed at once (default 3)\n"
    "  --help       this text\n";

// Each text is both spoken and used as the reference for the error rate, so a change here alters
// the two together.
const char* const kSentences[] = {
    "the quick brown fox jumps over the lazy dog",          "please send me the report before the meeting",
    "i will call you when i get home tonight",             "the weather will be cold and windy tomorrow",
    "we need to buy milk bread and eggs",                  "my brother lives in a small town near the river",
    "can you tell me where the nearest hospital is",       "the children played in the park all afternoon",
    "she opened the window to let in some fresh air",      "the train to the city leaves at nine in the morning",
    "he forgot his keys in the car again",                 "our company will open a new office next year",
    "the doctor said i should drink more water",           "they watched a movie and went to bed early",
    "this book is about the history of the country",       "the price of gas went up last week",
    "i would like to order a large pizza",                 "the students finished their homework on time",
    "turn left at the next street and keep going",         "the music was too loud for the small room",
    "we are going to visit our parents this weekend",      "the meeting has been moved to thursday afternoon",
    "there is a problem with my computer",                 "thank you very much for your help",
};

// File name without its extension, then the words spoken in it. The words are the reference for
// the error rate, so they have to match the recording exactly.
const char* const kRecorded[][2] = {
    {"agent-incorrect", "login incorrect please enter your agent number followed by the pound key"},
    {"conf-getchannel", "please enter the channel number followed by the pound key"},
    {"conf-invalid", "that is not a valid conference number please try again"},
    {"conf-onlyone", "there is currently one other participant in the conference"},
    {"conf-roll-callcomplete", "playback of the list of people attending is complete"},
    {"confbridge-only-participant", "you are currently the only participant in the conference"},
    {"confbridge-pin-bad", "you have entered too many invalid personal identification numbers"},
    {"auth-incorrect", "password incorrect please enter your password followed by the pound key"},
    {"conf-getconfno", "please enter your conference number followed by the pound key"},
    {"confbridge-begin-leader", "the conference will begin when the leader arrives"},
    {"confbridge-only-one", "there is currently one other participant in the conference"},
    {"agent-user", "agent login please enter your agent number followed by the pound key"},
};
const char kRecordedFolder[] = "/usr/share/asterisk/sounds/en";

using needle_bench::word_errors;
using needle_bench::words_of;

// Counts the calling thread alone. With several plans running at once, wall-clock time includes
// waiting for a free core, which this clock leaves out; work the engine might do in other threads
// would not show here.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Plan {
    const char* name;
    WindowPlan plan;
};

// Transcribes `audio` with `plan` in this process and prints one line.
int run_plan(const std::string& model_path, const std::vector<float>& audio, const std::string& said, const Plan& p) {
    // Created here, in the child process, so each plan starts with a fresh engine and nothing
    // carries over from another plan.
    SpeechEngine engine;
    const auto model = needle_test::read_bytes(model_path);
    if (entry_points(engine).load(model.data(), model.size()) < 0) {
        std::printf("%s: %s\n", model_path.c_str(), last_engine_error(engine).c_str());
        return 1;
    }
    // Set only once load has accepted the model; a negative code has already ended the plan above.
    engine.model->set_loaded(true);
    FileWindows windows(audio, std::string("en"), p.plan);
    // The two maxima are kept separately, so the longest wall-clock time and the longest CPU time
    // may come from different windows.
    double longest_wall = 0, longest_cpu = 0, total_wall = 0;
    int count = 0;
    while (!windows.done()) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        // One call recognises one window, and it is the stretch during which the engine is held.
        // Both clocks are read right before and after it, so the loop's own bookkeeping stays out
        // of the figures.
        if (Status recognised = windows.next(engine); !recognised) {
            std::printf("%s: %s\n", p.name, recognised.error().text().c_str());
            return 1;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        longest_wall = std::max(longest_wall, wall);
        longest_cpu = std::max(longest_cpu, cpu_seconds() - cpu);
        total_wall += wall;
        ++count;
    }
    // The transcript is scored as a whole after the last window, so words damaged at a cut count
    // as errors. 12 errors in 480 words would print as 0.025; inserted words can take the rate
    // above 1.
    const std::size_t errors = word_errors(said, windows.transcript().text);
    std::printf("  %-44s WER %.3f (%4zu of %zu words)  %3d windows  longest hold %5.2f s (CPU %5.2f s)  all %6.1f s\n",
                p.name, double(errors) / double(words_of(said).size()), errors, words_of(said).size(), count,
                longest_wall, longest_cpu, total_wall);
    // The child ends through _Exit, which does not flush stdio, so without this the line would be
    // lost whenever stdout is a pipe or a file.
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model_path = NEEDLE_MODEL_FILE;
    int jobs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A value that is not a number becomes 0 and is raised to 1: with no job allowed, the loop
        // at the end would never start a plan and never finish.
        if (arg == "--jobs" && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
        else model_path = arg;
    }

    // The file and what is said in it.
    std::vector<float> audio;
    std::string said;
    unsigned pause = 0;
    // Appends speech and its words together, which keeps the audio and the reference text in step.
    // All sources go through here.
    auto add = [&](const std::vector<float>& speech, const std::string& text) {
        needle_test::append(audio, speech);
        // 7 and 10 share no factor, so the pauses run through all ten lengths before they repeat:
        // 0.3, 1.0, 0.7, 0.4, 1.1 s and so on, up to 1.2 s. The counter runs on across the
        // sources.
        needle_test::append(audio, needle_test::silence(0.3 + 0.1 * (pause++ * 7 % 10)));
        // The space keeps the last word of one sentence apart from the first of the next.
        said += text + " ";
    };
    static const needle_test::Voice voices[] = {
        {"en-us", 175},    {"en-us+f3", 160}, {"en-us+m3", 190},  {"en-gb", 170},
        {"en-us+f2", 150}, {"en-us", 140},    {"en-us-nyc", 180}, {"en-gb-x-rp", 165},
    };
    std::size_t i = 0;
    // 24 sentences over eight voices: each voice speaks three, the first one numbers 1, 9 and 17.
    for (const char* text : kSentences) add(needle_test::speak(text, voices[i++ % std::size(voices)]), text);
    if (std::system("command -v flite >/dev/null") == 0) {
        static const char* const flite_voices[] = {"slt", "rms", "awb", "kal16"};
        // Starts the voices over, so the first sentence goes to slt and each of the four speaks
        // six. The sentences are the same as before, only the voices differ.
        i = 0;
        for (const char* text : kSentences) add(needle_test::speak_flite(text, flite_voices[i++ % 4]), text);
    } else {
        std::printf("flite is not installed: its voices are left out\n");
    }
    if (std::filesystem::is_directory(kRecordedFolder)) {
        for (const auto& [file, text] : kRecorded)
            add(needle_test::read_audio(std::string(kRecordedFolder) + "/" + file + ".wav"), text);
    } else {
        std::printf("%s is missing: the recorded prompts are left out\n", kRecordedFolder);
    }
    std::printf("%s: %.1f s of speech, %zu words\n", model_path.c_str(), double(audio.size()) / 16000,
                words_of(said).size());
    // Has to come before the first fork: text still in the buffer would be copied into each child
    // and printed again by the child's own flush.
    std::fflush(stdout);

    // Both numbers are samples at 16 kHz: the window's length, then the stretch at its end in
    // which a pause is looked for. 240'000 and 48'000 mean 15 s with a cut in the last 3 s; a
    // second number of 0 cuts at the full length.
    const std::vector<Plan> plans = {
        {"30 s", {480'000, 0}},           {"15 s", {240'000, 0}},
        {"8 s", {128'000, 0}},            {"5 s", {80'000, 0}},
        {"15 s, pause in the last 3 s", {240'000, 48'000}},
        {"8 s, pause in the last 3 s (the program's)", kFileWindows},
        {"5 s, pause in the last 2 s", {80'000, 32'000}},
    };
    std::size_t next = 0;
    int running = 0, failed = 0;
    // Fills the free places first and waits only when none is left or all plans are started. Lines
    // therefore appear in the order in which the plans finish, not in the order of the table.
    while (next < plans.size() || running > 0) {
        if (next < plans.size() && running < jobs) {
            const pid_t child = ::fork();
            // The child inherits the finished audio and text, so nothing is spoken twice. _Exit
            // keeps it from running the exit handlers and static destructors it shares with the
            // parent.
            if (child == 0) std::_Exit(run_plan(model_path, audio, said, plans[next]));
            if (child > 0) ++running;
            ++next;
            continue;
        }
        int status = 0;
        // Takes whichever child ends first, which frees its place for the next plan.
        if (::wait(&status) > 0) {
            --running;
            // A child killed by a signal has not exited normally, so a crash of the engine counts
            // as a failure too, while the other plans still run to their end.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
    }
    return failed ? 1 : 0;
}
