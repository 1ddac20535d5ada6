// Fingerprinting speed in multiples of real time: one core, and every core
// at once (what indexing does). The bound beside it is the FFT alone, the
// spectrogram's irreducible part.
#include "server/fingerprint/Fingerprinter.h"
#include "tests/server/support/SyntheticMusic.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace harklet::server {
namespace {

const std::vector<float>& piece()
{
    static const std::vector<float> music = testing::syntheticMusic(5, 60.0);
    return music;
}

void realTime(benchmark::State& state, double seconds)
{
    state.counters["x_real_time"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FingerprintIndex(benchmark::State& state)
{
    const FingerprintParams p;
    for (auto _ : state)
        benchmark::DoNotOptimize(fingerprint(piece(), FingerprintMode::INDEX, p));
    realTime(state, 60.0);
}
BENCHMARK(BM_FingerprintIndex)->Unit(benchmark::kMillisecond);

// Every core at once, each fingerprinting its own copy of the piece: one
// iteration is one piece per core, x_real_time the audio of all of them over
// the wall time.
void BM_FingerprintIndexAllCores(benchmark::State& state)
{
    const FingerprintParams p;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    fingerprint(piece(), FingerprintMode::INDEX, p); // the plan and the piece, made once
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < cores; ++c)
            threads.emplace_back([&] { benchmark::DoNotOptimize(fingerprint(piece(), FingerprintMode::INDEX, p)); });
        for (auto& t : threads)
            t.join();
    }
    realTime(state, 60.0 * cores);
    state.counters["cores"] = cores;
}
BENCHMARK(BM_FingerprintIndexAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FingerprintQuery11s(benchmark::State& state)
{
    const FingerprintParams p;
    const std::span<const float> query(piece().data(), 88000);
    for (auto _ : state)
        benchmark::DoNotOptimize(fingerprint(query, FingerprintMode::QUERY, p));
    realTime(state, 11.0);
}
BENCHMARK(BM_FingerprintQuery11s)->Unit(benchmark::kMillisecond);

// The FFTs of the same 60 s (one 1024-point transform per 64 samples).
void BM_FftOnly(benchmark::State& state)
{
    const uint32_t n = 1024, hop = 64;
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    const auto& s = piece();
    for (auto _ : state)
        for (std::size_t pos = 0; pos + n <= s.size(); pos += hop) {
            std::copy_n(s.data() + pos, n, in);
            fftwf_execute(plan);
            benchmark::DoNotOptimize(out[1][0]);
        }
    realTime(state, 60.0);
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_FftOnly)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace harklet::server

BENCHMARK_MAIN();
