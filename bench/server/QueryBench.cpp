// Query latency and posting reads at the size of the development corpus
// (about 12 hours of audio, 130,000 postings per hour). The index holds the
// real landmarks of a few synthetic pieces and, to reach that size, filler
// postings whose hash fields follow the same pieces' distribution, so that
// list lengths are realistic. HARKLET_BENCH_HOURS sets another size.
#include "server/match/Matcher.h"
#include "server/store/PostingBatch.h"
#include "tests/server/support/SyntheticMusic.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t PIECES = 20;
constexpr double PIECE_SECONDS = 60.0;
constexpr double POSTINGS_PER_HOUR = 130000.0;

struct Fixture {
    fs::path dir;
    std::unique_ptr<PostingStore> store;
    std::vector<uint32_t> hashes; // every hash in the index
    double hours = 0;
    uint64_t postings = 0;

    Fixture()
    {
        const char* env = std::getenv("HARKLET_BENCH_HOURS");
        hours = env ? std::atof(env) : 12.0;
        dir = fs::temp_directory_path() / ("query-bench-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        const FingerprintParams params;
        auto writer = openStore(dir.string(), params, StoreAccess::READ_WRITE);
        std::vector<uint32_t> f1s, dfs, dts;
        PostingBatch batch;
        for (uint32_t piece = 1; piece <= PIECES; ++piece) {
            const auto landmarks =
                fingerprint(testing::syntheticMusic(piece, PIECE_SECONDS), FingerprintMode::INDEX, params);
            batch.add(piece, landmarks);
            for (const Landmark& l : landmarks) {
                f1s.push_back(l.hash >> 15);
                dfs.push_back((l.hash >> 7) & 0xFF);
                dts.push_back(l.hash & 0x7F);
            }
        }
        writer->appendBatch(batch.groups());
        // Filler tracks of 4 minutes each up to the wanted size.
        const uint64_t target = static_cast<uint64_t>(hours * POSTINGS_PER_HOUR);
        const uint32_t perTrack = static_cast<uint32_t>(POSTINGS_PER_HOUR / 15);
        std::mt19937 rng(1);
        uint64_t written = writer->counts().postings;
        for (uint32_t track = 1000; written < target; ++track) {
            batch.clear();
            for (uint32_t t = 0; t < 50 && written < target; ++t, ++track) {
                std::vector<Landmark> landmarks(perTrack);
                for (Landmark& l : landmarks)
                    l = {f1s[rng() % f1s.size()] << 15 | dfs[rng() % dfs.size()] << 7 | dts[rng() % dts.size()],
                         static_cast<uint32_t>(rng() % 30000)};
                batch.add(track, landmarks);
                written += perTrack;
            }
            writer->appendBatch(batch.groups());
        }
        writer.reset();
        store = openStore(dir.string(), params, StoreAccess::READ_ONLY);
        store->forEach([&](uint32_t hash, std::span<const Posting>) { hashes.push_back(hash); });
        postings = store->counts().postings;
    }
    ~Fixture()
    {
        if (!std::getenv("HARKLET_BENCH_KEEP"))
            fs::remove_all(dir);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

std::optional<uint32_t> ownGroup(uint32_t track) { return track; }

// An 11 s query from piece 7, with noise 10 dB down.
const std::vector<float>& matchingQuery()
{
    static const std::vector<float> q = [] {
        auto music = testing::syntheticMusic(7, PIECE_SECONDS);
        std::vector<float> excerpt(music.begin() + 80000, music.begin() + 168000);
        const auto n = testing::noise(excerpt.size(), testing::rms(excerpt) / 3.16f, 9);
        for (std::size_t i = 0; i < excerpt.size(); ++i)
            excerpt[i] += n[i];
        return excerpt;
    }();
    return q;
}

// Per-iteration times, for the median and the 99th percentile.
void reportPercentiles(benchmark::State& state, std::vector<double>& ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    // Each thread's own percentiles, averaged over the threads.
    using benchmark::Counter;
    state.counters["p50_ms"] = Counter(ms[ms.size() / 2], Counter::kAvgThreads);
    state.counters["p99_ms"] = Counter(ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], Counter::kAvgThreads);
}

template <typename F>
void timed(benchmark::State& state, F&& f)
{
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    reportPercentiles(state, ms);
    state.counters["index_hours"] = benchmark::Counter(fixture().hours, benchmark::Counter::kAvgThreads);
    state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(ms.size()), benchmark::Counter::kIsRate);
}

// A query that is named at the first speed: one pass.
void BM_QueryOnePass(benchmark::State& state)
{
    const Matcher matcher(*fixture().store, FingerprintParams{}, ownGroup);
    timed(state, [&] {
        const auto r = matcher.match(matchingQuery(), SpeedPasses::FIRST);
        if (!r || r->best.track != 7)
            state.SkipWithError("the query was not named");
    });
}
BENCHMARK(BM_QueryOnePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

// Noise: nothing is named, so every speed pass runs.
void BM_QueryAllPasses(benchmark::State& state)
{
    const Matcher matcher(*fixture().store, FingerprintParams{}, ownGroup);
    const auto query = testing::noise(88000, 0.1f, 3);
    timed(state, [&] { benchmark::DoNotOptimize(matcher.matchDetailed(query, SpeedPasses::ALL)); });
}
BENCHMARK(BM_QueryAllPasses)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store alone: 1300 lookups of hashes drawn from the index, the size of
// one query's landmarks. postings_per_ns is the read rate.
void BM_StoreLookup(benchmark::State& state)
{
    Fixture& f = fixture();
    std::mt19937 rng(5);
    std::vector<std::vector<uint32_t>> queries(64, std::vector<uint32_t>(1300));
    for (auto& q : queries)
        for (auto& h : q)
            h = f.hashes[rng() % f.hashes.size()];
    uint64_t read = 0;
    std::size_t next = 0;
    timed(state, [&] {
        f.store->lookup(queries[next++ % queries.size()], [&](uint32_t, std::span<const Posting> p) {
            read += p.size();
            benchmark::DoNotOptimize(p.data());
        });
    });
    state.counters["postings_per_ns"] =
        benchmark::Counter(static_cast<double>(read) * 1e-9, benchmark::Counter::kIsRate);
    state.counters["postings_per_query"] = static_cast<double>(read) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreLookup)->Unit(benchmark::kMicrosecond);

// Reading postings in long runs: every list of the index in order, the rate
// that long lists are read at once found.
void BM_StoreScan(benchmark::State& state)
{
    Fixture& f = fixture();
    uint64_t read = 0;
    for (auto _ : state)
        f.store->forEach([&](uint32_t, std::span<const Posting> p) {
            read += p.size();
            benchmark::DoNotOptimize(p.data());
        });
    state.counters["postings_per_ns"] =
        benchmark::Counter(static_cast<double>(read) * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreScan)->Unit(benchmark::kMillisecond);

// The bound for reading postings: copying the same number of bytes.
void BM_MemcpyPostings(benchmark::State& state)
{
    const std::size_t n = 1 << 16;
    std::vector<Posting> from(n, 1), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n * sizeof(Posting));
        benchmark::ClobberMemory();
    }
    state.counters["postings_per_ns"] =
        benchmark::Counter(static_cast<double>(n) * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemcpyPostings);

// Index size per hour of audio, as a figure beside the others.
void BM_IndexBytesPerHour(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().store->counts());
    const StoreCounts c = fixture().store->counts();
    state.counters["MB_per_hour"] = static_cast<double>(c.bytes) / 1e6 / fixture().hours;
    state.counters["file_MB_per_hour"] = static_cast<double>(c.fileBytes) / 1e6 / fixture().hours;
    state.counters["bytes_per_posting"] = static_cast<double>(c.bytes) / static_cast<double>(c.postings);
}
BENCHMARK(BM_IndexBytesPerHour)->Iterations(1);

} // namespace
} // namespace harklet::server

BENCHMARK_MAIN();
