// Throughput of resample_to_16k in input samples per second, for a whole
// recording (30 s, the hold-to-talk limit) and for the one-second chunks of
// live, meeting and dictation sessions, which pay the converter's set-up
// every time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/resample.hpp"

namespace {

std::vector<float> noise(std::size_t n) {
    std::mt19937 random(42);
    std::uniform_real_distribution<float> amplitude(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = amplitude(random);
    return v;
}

void BM_Resample(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto seconds = static_cast<std::size_t>(state.range(1));
    const std::vector<float> input = noise(rate * seconds);
    for (auto _ : state) {
        auto out = quorvel::resample_to_16k(input, rate);
        if (!out) state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(out->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations() * seconds),
                                                      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Resample)
    ->ArgNames({"rate", "seconds"})
    ->Args({44'100, 30})
    ->Args({48'000, 30})
    ->Args({44'100, 1})
    ->Args({48'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
