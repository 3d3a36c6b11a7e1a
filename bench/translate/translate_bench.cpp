// Translation latency through packs of the size of an Argos Translate pack, and
// the load of a pack with a large tokenizer:
// a Transformer-base model (6 + 6 layers, width 512, 8 heads, feed-forward
// 2,048, 32,000 shared vocabulary entries, int8 weights, about 95 MB).
//
// The model's weights are chosen so that its output is known: every sentence
// becomes kOutputPieces pieces, then the end token. Its arithmetic is that of
// any model of this shape, since dense layers cost the same whatever their values.

#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_writer.hpp"
#include "translate/tokenizer_check.hpp"
#include "translate/tokenizer_file.hpp"
#include "translate/translation.hpp"
#include "translate/translation_jobs.hpp"

namespace {

namespace fs = std::filesystem;
using nmt::testing::ModelWriter;

constexpr std::uint32_t kDepth = 512, kHeads = 8, kFfn = 2048, kLayers = 6, kVocabulary = 32000;
constexpr std::uint32_t kPositions = 512, kOutputPieces = 20;

const std::string kText =
    "The meeting starts at nine tomorrow morning in the small room on the second floor. "
    "Please bring the printed reports and your notes from last week. "
    "We will discuss the budget for next year and the new office.";

// A word-level tokenizer trained on the benchmark's text.
void train_tokenizer(const fs::path& file) {
    const fs::path corpus = file.string() + ".txt";
    nmt::testing::write_text(corpus, kText + "\nHallo Welt. Bonjour le monde.\n");
    const auto status = sentencepiece::SentencePieceTrainer::Train(
        "--input=" + corpus.string() + " --model_prefix=" + file.string() +
        " --model_type=word --vocab_size=100 --hard_vocab_limit=false --minloglevel=2");
    if (!status.ok()) throw std::runtime_error(status.ToString());
    fs::rename(file.string() + ".model", file);
    fs::remove(file.string() + ".vocab");
    fs::remove(corpus);
}

void write_model(const fs::path& dir, const fs::path& tokenizer_file) {
    sentencepiece::SentencePieceProcessor tokenizer;
    if (!tokenizer.Load(tokenizer_file.string()).ok()) throw std::runtime_error("tokenizer");
    std::vector<std::string> vocabulary = {"<blank>", "<s>", "</s>"};
    for (int id = 0; id < tokenizer.GetPieceSize(); ++id)
        if (!tokenizer.IsControl(id) && !tokenizer.IsUnknown(id)) vocabulary.push_back(tokenizer.IdToPiece(id));
    while (vocabulary.size() < kVocabulary - 1) vocabulary.push_back("<filler" + std::to_string(vocabulary.size()) + ">");
    vocabulary.push_back("<unk>");
    const std::uint32_t output_token = 3, end_token = 2;

    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.f, 1.f);
    auto random = [&](std::size_t n, float scale) {
        std::vector<float> out(n);
        for (auto& x : out) x = normal(rng) * scale;
        return out;
    };
    auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.f); };

    ModelWriter w(6, "TransformerSpec", 7);
    // The encoder has random weights; the decoder's layers are zero, so its
    // state is its position and the projection reads the output from it.
    for (const std::string scope : {"encoder", "decoder"}) {
        const bool decoder = scope == "decoder";
        auto values = [&](std::size_t n, std::uint32_t in) {
            return decoder ? zeros(n) : random(n, 1.f / std::sqrt(static_cast<float>(in)));
        };
        auto linear = [&](const std::string& name, std::uint32_t out, std::uint32_t in) {
            w.add_int8(name + "/weight", out, in, values(std::size_t{out} * in, in));
            w.add(name + "/bias", {out}, zeros(out));
        };
        auto norm = [&](const std::string& name) {
            w.add(name + "/gamma", {kDepth}, std::vector<float>(kDepth, 1.f));
            w.add(name + "/beta", {kDepth}, zeros(kDepth));
        };
        w.add_scalar_i16(scope + "/num_heads", kHeads);
        w.add_scalar_i8(scope + "/pre_norm", 1);
        w.add_scalar_i8(scope + "/activation", 0);
        w.add_scalar_i8(scope + "/scale_embeddings", 1);
        w.add_int8(scope + "/embeddings/weight", kVocabulary, kDepth,
                   decoder ? zeros(std::size_t{kVocabulary} * kDepth) : random(std::size_t{kVocabulary} * kDepth, 0.05f));
        if (decoder) {
            std::vector<float> positions(std::size_t{kPositions} * kDepth, 0.f);
            for (std::uint32_t t = 0; t < kPositions; ++t) positions[std::size_t{t} * kDepth + t] = 1.f;
            w.add(scope + "/position_encodings/encodings", {kPositions, kDepth}, positions);
        }
        for (std::uint32_t i = 0; i < kLayers; ++i) {
            const auto l = scope + "/layer_" + std::to_string(i);
            norm(l + "/self_attention/layer_norm");
            linear(l + "/self_attention/linear_0", 3 * kDepth, kDepth);
            linear(l + "/self_attention/linear_1", kDepth, kDepth);
            if (decoder) {
                norm(l + "/attention/layer_norm");
                linear(l + "/attention/linear_0", kDepth, kDepth);
                linear(l + "/attention/linear_1", 2 * kDepth, kDepth);
                linear(l + "/attention/linear_2", kDepth, kDepth);
            }
            norm(l + "/ffn/layer_norm");
            linear(l + "/ffn/linear_0", kFfn, kDepth);
            linear(l + "/ffn/linear_1", kDepth, kFfn);
        }
    }
    // Position t < kOutputPieces gives the output token, later positions the
    // end token. Before that the end token ranks last, so no beam ends early.
    std::vector<float> projection(std::size_t{kVocabulary} * kDepth, 0.f);
    for (std::uint32_t t = 0; t < kDepth; ++t) {
        const bool early = t < kOutputPieces;
        if (early) projection[std::size_t{output_token} * kDepth + t] = 30.f;
        projection[std::size_t{end_token} * kDepth + t] = early ? -30.f : 30.f;
    }
    w.add_int8("decoder/projection/weight", kVocabulary, kDepth, projection);
    w.add("decoder/projection/bias", {kVocabulary}, zeros(kVocabulary));

    fs::create_directories(dir);
    w.write(dir / "model.bin");
    nmt::testing::write_text(dir / "config.json",
                             R"({"unk_token": "<unk>", "bos_token": "<s>", "eos_token": "</s>",)"
                             R"( "decoder_start_token": "<s>", "add_source_bos": false, "add_source_eos": false})");
    nmt::testing::write_vocabulary(dir / "shared_vocabulary.txt", vocabulary);
}

// The packs en_de, de_en and en_fr, all with the same files.
struct Packs {
    nmt::testing::TempDir dir;
    Packs() {
        const fs::path tokenizer = dir.path() / "tokenizer.model";
        train_tokenizer(tokenizer);
        const fs::path first = dir.path() / "en_de";
        write_model(first / "model", tokenizer);
        fs::copy_file(tokenizer, first / "sentencepiece.model");
        for (const char* key : {"de_en", "en_fr"}) fs::copy(first, dir.path() / key, fs::copy_options::recursive);
    }
};

const Packs& packs() {
    static const Packs made;
    return made;
}

std::string translate(quorvel::PackCache& cache, const std::string& from, const std::string& to) {
    auto translated = quorvel::translate_with_pack(cache, kText, from, to);
    if (!translated) throw std::runtime_error(translated.error().text());
    return std::move(*translated);
}

// Every sentence must come out as kOutputPieces words.
void check_output(const std::string& translated) {
    const auto words = std::count(translated.begin(), translated.end(), ' ') + 1;
    if (words != 3 * kOutputPieces) throw std::runtime_error("unexpected translation (" + std::to_string(words) + " words): " + translated);
}

// Three sentences, one batch, through a pack that is already open.
void BM_TranslateLoadedPack(benchmark::State& state) {
    quorvel::PackCache cache(packs().dir.path());
    check_output(translate(cache, "en", "de"));
    for (auto _ : state) benchmark::DoNotOptimize(translate(cache, "en", "de"));
}

// The first translation after start or after the cache was emptied: loading the pack, then translating.
void BM_FirstTranslationLoadingPack(benchmark::State& state) {
    for (auto _ : state) {
        quorvel::PackCache cache(packs().dir.path());
        benchmark::DoNotOptimize(translate(cache, "en", "de"));
        state.PauseTiming();
        cache.clear();
        state.ResumeTiming();
    }
}

// Loading alone, for comparison.
void BM_LoadPack(benchmark::State& state) {
    for (auto _ : state) {
        auto pack = quorvel::load_pack(packs().dir.path(), "en", "de");
        if (!pack) throw std::runtime_error(pack.error().text());
        state.PauseTiming();
        { auto closing = std::move(*pack); }
        state.ResumeTiming();
    }
}

// German to French through English: two packs, two batches.
void BM_TranslatePivotLoadedPacks(benchmark::State& state) {
    quorvel::PackCache cache(packs().dir.path());
    check_output(translate(cache, "de", "fr"));
    for (auto _ : state) benchmark::DoNotOptimize(translate(cache, "de", "fr"));
}

// A pack whose tokenizer has `pieces` pieces (in place of the word tokenizer):
// the check of the file alone, and the whole pack's load (both tokenizers from
// the one file, then the weights). The loads run on a thread of their own, so
// these are how long the jobs that need the pack wait, not the worker.
struct LargeTokenizer {
    nmt::testing::TempDir dir;
    std::string bytes;
    explicit LargeTokenizer(std::size_t pieces) : bytes(quorvel::testing::tokenizer_with_pieces(pieces).bytes()) {
        fs::copy(packs().dir.path() / "en_de", dir.path() / "en_de", fs::copy_options::recursive);
        nmt::testing::write_text(dir.path() / "en_de" / "sentencepiece.model", bytes);
    }
};

void BM_CheckTokenizer(benchmark::State& state) {
    const LargeTokenizer made(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::check_tokenizer(made.bytes));
    state.counters["bytes"] = static_cast<double>(made.bytes.size());
}

void BM_LoadPackWithTokenizerOf(benchmark::State& state) {
    const LargeTokenizer made(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto pack = quorvel::load_pack(made.dir.path(), "en", "de");
        if (!pack) throw std::runtime_error(pack.error().text());
        state.PauseTiming();
        { auto closing = std::move(*pack); }
        state.ResumeTiming();
    }
}

// A translation through an open pack (en_fr) while the "translate" worker's
// pack en_de, with a large tokenizer, loads: what it waits for the load.
void BM_TranslateWhileALargePackLoads(benchmark::State& state) {
    const LargeTokenizer made(static_cast<std::size_t>(state.range(0)));
    fs::copy(packs().dir.path() / "en_fr", made.dir.path() / "en_fr", fs::copy_options::recursive);
    double load_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto jobs = quorvel::start_worker<quorvel::PackCache>(
            "translate", [dir = made.dir.path()] { return quorvel::PackCache(dir); });
        if (!quorvel::translate_text_job(jobs, kText, "en", "fr")) throw std::runtime_error("en_fr");
        const auto started = std::chrono::steady_clock::now();
        auto loading = std::async(std::launch::async, [&] { return quorvel::translate_text_job(jobs, kText, "en", "de"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the load is under way
        state.ResumeTiming();
        benchmark::DoNotOptimize(quorvel::translate_text_job(jobs, kText, "en", "fr"));
        state.PauseTiming();
        if (!loading.get()) throw std::runtime_error("en_de");
        load_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.ResumeTiming();
    }
    state.counters["en_de_load_s"] = load_seconds / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CheckTokenizer)->Arg(32'000)->Arg(262'144)->Arg(524'285)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadPackWithTokenizerOf)->Arg(32'000)->Arg(262'144)->Arg(524'285)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(2);
BENCHMARK(BM_TranslateWhileALargePackLoads)->Arg(524'285)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TranslateLoadedPack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstTranslationLoadingPack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadPack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranslatePivotLoadedPacks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
