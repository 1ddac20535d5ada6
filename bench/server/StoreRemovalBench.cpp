// Removing tracks from the LMDB index: one call walks every bucket, so its
// cost is set by the index's size, beside reading every posting list once.
// HARKLET_BENCH_TRACKS (default 500) tracks of 8600 random postings each,
// the mean of the development corpus' tracks.
#include "server/store/PostingBatch.h"
#include "server/store/lmdb/LmdbStore.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <unistd.h>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t POSTINGS_PER_TRACK = 8600;

// Unset, not a number, zero or negative all give 500. The environment is read again at each call,
// so it must not change once the index is built.
uint32_t trackCount()
{
    const char* text = std::getenv("HARKLET_BENCH_TRACKS");
    const long n = text ? std::atol(text) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : 500;
}

// Built once; removal benchmarks copy it first so that each starts whole.
const fs::path& builtIndex()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("harklet-removal-bench-" + std::to_string(::getpid()));
        fs::remove_all(d);
        // Closed when the lambda returns, so the index is complete on disk before a caller can
        // copy or open it.
        LmdbStore store(d.string(), {}, StoreAccess::READ_WRITE);
        std::mt19937 rng(3);
        PostingBatch batch;
        std::vector<Landmark> landmarks(POSTINGS_PER_TRACK);
        const uint32_t tracks = trackCount();
        for (uint32_t track = 1; track <= tracks; ++track) {
            for (Landmark& l : landmarks)
                l = {static_cast<uint32_t>(rng() & 0xFFFFFF), static_cast<uint32_t>(rng() % 30000)};
            batch.add(track, landmarks);
            // Written 64 tracks at a time to bound the batch's memory; the second test writes the
            // rest. With 500 tracks that is seven batches of 64 and one of 52.
            if (track % 64 == 0 || track == tracks) {
                store.appendBatch(batch.groups());
                batch.clear();
            }
        }
        store.compact();
        std::atexit([] { fs::remove_all(builtIndex()); });
        return d;
    }();
    return dir;
}

fs::path freshCopy()
{
    fs::path copy = builtIndex().string() + "-copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    // The data file is enough: LMDB's lock file beside it holds no postings.
    fs::copy_file(builtIndex() / "data.mdb", copy / "data.mdb");
    return copy;
}

void removeTracks(benchmark::State& state, uint32_t count)
{
    // Counts the whole index, not what is removed, so the rate compares with BM_ReadEveryList. It
    // is widened before multiplying, as 32 bits would overflow from about 499,000 tracks.
    const uint64_t postings = uint64_t{trackCount()} * POSTINGS_PER_TRACK;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = freshCopy();
        auto store = std::make_unique<LmdbStore>(dir.string(), FingerprintParams{}, StoreAccess::READ_WRITE);
        // The ids are spread evenly over the index: 50 out of 500 gives 1, 11, 21 up to 491. They
        // are distinct while there are at least count tracks.
        std::vector<uint32_t> tracks;
        // count 0: an id that is in no list, the walk without deletions.
        for (uint32_t t = 0; t < std::max<uint32_t>(count, 1); ++t)
            tracks.push_back(count ? 1 + t * (trackCount() / count) : trackCount() + 1);
        state.ResumeTiming();
        store->removeTracks(tracks);
        // Closing the store and deleting the copy stay out of the time, as copying and opening
        // did.
        state.PauseTiming();
        store.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["postings_per_s"] =
        benchmark::Counter(static_cast<double>(postings), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RemoveNoPostings(benchmark::State& state) { removeTracks(state, 0); }
void BM_RemoveOneTrack(benchmark::State& state) { removeTracks(state, 1); }
void BM_RemoveFiftyTracks(benchmark::State& state) { removeTracks(state, 50); }

void BM_ReadEveryList(benchmark::State& state)
{
    // Reads the built index itself, without a copy, since reading leaves it whole for the others.
    LmdbStore store(builtIndex().string(), {}, StoreAccess::READ_ONLY);
    uint64_t seen = 0;
    for (auto _ : state)
        store.forEach([&](uint32_t, std::span<const Posting> p) { seen += p.size(); });
    benchmark::DoNotOptimize(seen);
    state.counters["postings_per_s"] =
        benchmark::Counter(static_cast<double>(uint64_t{trackCount()} * POSTINGS_PER_TRACK),
                           benchmark::Counter::kIsIterationInvariantRate);
}

// The count is fixed because the library would choose it from the timed part alone, and each
// iteration also costs an untimed copy of the index.
BENCHMARK(BM_RemoveNoPostings)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoveOneTrack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoveFiftyTracks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadEveryList)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace harklet::server

BENCHMARK_MAIN();
