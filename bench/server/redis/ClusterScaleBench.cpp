// Posting lists on a local Redis Cluster at a catalogue's scale. A synthetic index
// whose hashes are as unevenly used as a real index's is grown to
// HARKLET_BENCH_POSTINGS postings (default 2 million; 100 million by hand, see the
// README), written to the cluster and to an LMDB folder alike; then the memory each
// posting costs the cluster, and the time of one query's lookups (1300 hashes drawn as
// a query draws them) on the cluster beside the same lookups on LMDB; and the same
// lookups with the matcher's stop limit applied inside the cluster (ClusterQueryStopped),
// with what they read off the network.
//
//   HARKLET_BENCH_POSTINGS=100000000 HARKLET_BENCH_SKEW=/path/to/real/index
//     build/bench/server/server_redis_ClusterScaleBench   (on one command line)
//
// HARKLET_BENCH_SKEW names an index folder whose list lengths give each hash its share
// (hashes it never saw share the mass of those it saw once, Good-Turing); without it a
// Zipf law over the hash layout stands in; HARKLET_BENCH_SKEW=uniform32 puts every posting
// and lookup under a uniformly random 32-bit key instead (what a wider, mixed hash costs,
// nearly a list per posting). HARKLET_BENCH_LOOKUPS sets a query's lookups (1300), and
// HARKLET_BENCH_LMDB=0 leaves LMDB out.
#include "bench/server/redis/BenchSupport.h"
#include "server/fingerprint/Fingerprinter.h"
#include "server/store/PostingBatch.h"
#include "server/store/redis/RedisPostingStore.h"
#include "tests/server/support/RedisClusterHarness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>

namespace harklet::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t LOOKUPS_PER_QUERY = 1300;
constexpr uint32_t TRACK_SECONDS = 240;
// About 130,000 postings per hour of audio.
constexpr uint32_t POSTINGS_PER_TRACK = 130000 * TRACK_SECONDS / 3600;
constexpr uint32_t TRACKS_PER_BATCH = 64;

bool uniformKeys()
{
    const char* skew = std::getenv("HARKLET_BENCH_SKEW");
    return skew && std::string_view(skew) == "uniform32";
}

// Every hash the fingerprint can make with these parameters, and its share.
struct HashSkew {
    std::vector<uint32_t> hashes;
    std::vector<double> weights;
    std::string source;

    explicit HashSkew(const FingerprintParams& params)
    {
        for (uint32_t f1 = params.lowBin(); f1 <= params.highBin(); ++f1)
            for (int32_t df = -static_cast<int32_t>(params.maxPairBins); df <= static_cast<int32_t>(params.maxPairBins);
                 ++df)
                for (uint32_t dt = params.minPairFrames(); dt <= std::min(params.maxPairFrames(), 127u); ++dt)
                    if (df < 128 && df > -128)
                        hashes.push_back(packHash(f1, df, dt, params));
        std::sort(hashes.begin(), hashes.end());
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        weights.assign(hashes.size(), 0.0);

        const char* skewIndex = std::getenv("HARKLET_BENCH_SKEW");
        if (uniformKeys()) {
            weights.assign(hashes.size(), 1.0); // unused: every key is drawn afresh
            source = "uniformly random 32-bit keys";
        } else if (skewIndex && *skewIndex) {
            const auto index = openStore(skewIndex, params, StoreAccess::READ_ONLY);
            std::unordered_map<uint32_t, size_t> position;
            for (size_t i = 0; i < hashes.size(); ++i)
                position[hashes[i]] = i;
            uint64_t postings = 0, once = 0, seen = 0;
            index->forEach([&](uint32_t hash, std::span<const Posting> list) {
                const auto at = position.find(hash);
                if (at == position.end())
                    return;
                weights[at->second] = static_cast<double>(list.size());
                postings += list.size();
                once += list.size() == 1 ? 1 : 0;
                ++seen;
            });
            const double unseenShare = static_cast<double>(once) / static_cast<double>(std::max<uint64_t>(1, postings));
            const double unseenEach = unseenShare * static_cast<double>(postings) /
                                      static_cast<double>(std::max<size_t>(1, hashes.size() - seen));
            for (double& weight : weights)
                if (weight == 0.0)
                    weight = unseenEach;
            source = "list lengths of " + index->describe() + " (" + std::to_string(postings) + " postings, " +
                     std::to_string(seen) + " hashes)";
        } else {
            std::vector<size_t> rank(hashes.size());
            std::iota(rank.begin(), rank.end(), size_t{0});
            std::shuffle(rank.begin(), rank.end(), std::mt19937(5));
            for (size_t i = 0; i < hashes.size(); ++i)
                weights[i] = 1.0 / static_cast<double>(rank[i] + 10);
            source = "a Zipf law (s = 1) over the hash layout";
        }
    }
};

struct Scale {
    FingerprintParams params;
    std::unique_ptr<test::RedisClusterHarness> cluster;
    std::unique_ptr<RedisPostingStore> redis;
    std::unique_ptr<PostingStore> lmdb;
    std::filesystem::path lmdbFolder;
    std::unique_ptr<HashSkew> skew;
    std::unique_ptr<std::discrete_distribution<size_t>> drawHash;

    uint64_t postings = 0;
    uint64_t bytesBefore = 0;
    uint64_t bytesAfter = 0;
    double writeSeconds = 0;
    ThreadLatencies latencies;
};

Scale* scale = nullptr;

uint64_t clusterBytes() { return scale->redis->counts().bytes; }

uint32_t drawHash(std::mt19937_64& random)
{
    if (uniformKeys())
        return static_cast<uint32_t>(random());
    return scale->skew->hashes[(*scale->drawHash)(random)];
}

bool grow(uint64_t target)
{
    scale->skew = std::make_unique<HashSkew>(scale->params);
    scale->drawHash =
        std::make_unique<std::discrete_distribution<size_t>>(scale->skew->weights.begin(), scale->skew->weights.end());
    std::fprintf(stderr, "skew: %s; %zu possible hashes\n", scale->skew->source.c_str(), scale->skew->hashes.size());

    test::RedisClusterHarness::Options options;
    options.replicasPerMaster = static_cast<int>(envNumber("HARKLET_BENCH_REPLICAS", 0));
    options.masters = static_cast<int>(envNumber("HARKLET_BENCH_MASTERS", 3));
    options.persistence = test::RedisClusterHarness::Persistence::NONE;
    scale->cluster = std::make_unique<test::RedisClusterHarness>(options);
    if (!scale->cluster->started()) {
        std::fprintf(stderr, "no cluster: %s\n", scale->cluster->skipReason().c_str());
        return false;
    }
    scale->redis = std::make_unique<RedisPostingStore>(scale->cluster->storeAddress() + "?timeout_ms=60000",
                                                       scale->params, StoreAccess::READ_WRITE);
    if (envNumber("HARKLET_BENCH_LMDB", 1) != 0) {
        scale->lmdbFolder = std::filesystem::temp_directory_path() / ("harklet-scale-lmdb-" + std::to_string(getpid()));
        scale->lmdb = openStore(scale->lmdbFolder.string(), scale->params, StoreAccess::READ_WRITE);
    }
    scale->bytesBefore = clusterBytes();

    std::mt19937_64 random(17);
    std::uniform_int_distribution<uint32_t> frame(0, TRACK_SECONDS * scale->params.framesPerSecond());
    PostingBatch batch;
    std::vector<Landmark> landmarks(POSTINGS_PER_TRACK);
    uint32_t track = 1;
    double redisSeconds = 0;
    while (scale->postings < target) {
        batch.clear();
        for (uint32_t t = 0; t < TRACKS_PER_BATCH && scale->postings + batch.postingCount() < target; ++t, ++track) {
            for (Landmark& landmark : landmarks)
                landmark = Landmark{drawHash(random), frame(random)};
            batch.add(track, landmarks);
        }
        const auto groups = batch.groups();
        const auto start = Clock::now();
        scale->redis->appendBatch(groups);
        redisSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        // In parts: one LMDB transaction may dirty only so many pages, and a batch of
        // random hashes in a large index touches a page for nearly every hash.
        constexpr size_t LMDB_HASHES_PER_BATCH = 20000;
        for (size_t at = 0; scale->lmdb && at < groups.size(); at += LMDB_HASHES_PER_BATCH)
            scale->lmdb->appendBatch(groups.subspan(at, std::min(LMDB_HASHES_PER_BATCH, groups.size() - at)));
        scale->postings += batch.postingCount();
        if ((track / TRACKS_PER_BATCH) % 20 == 0)
            std::fprintf(stderr, "%llu postings\n", static_cast<unsigned long long>(scale->postings));
    }
    scale->writeSeconds = redisSeconds;
    scale->bytesAfter = clusterBytes();
    return true;
}

// A master's lists keep the room each append left them (strings grow by doubling); a
// replica that loads the data set whole holds them at their length. Restarts every
// replica (memory only, so each syncs in full) and adds up what they use.
double replicaBytesPerPosting()
{
    std::vector<int> replicas;
    for (const auto& node : scale->cluster->nodes())
        if (scale->cluster->text(node.port, {"INFO", "replication"}).find("role:slave") != std::string::npos)
            replicas.push_back(node.port);
    if (replicas.empty())
        return 0;
    for (int port : replicas) {
        scale->cluster->kill(port);
        scale->cluster->restart(port);
    }
    auto inStep = [&] {
        for (int port : replicas) {
            const std::string info = scale->cluster->text(port, {"INFO", "replication"});
            if (info.find("master_link_status:up") == std::string::npos ||
                info.find("master_sync_in_progress:0") == std::string::npos)
                return false;
        }
        return true;
    };
    if (!test::RedisClusterHarness::waitUntil(inStep, std::chrono::minutes(10)))
        return 0;
    double bytes = 0;
    for (int port : replicas) {
        const std::string info = scale->cluster->text(port, {"INFO", "memory"});
        const size_t at = info.find("used_memory:");
        bytes += at == std::string::npos ? 0 : std::stod(info.substr(at + 12));
    }
    // Less what an empty node uses, as for the masters.
    const double emptyNode =
        static_cast<double>(scale->bytesBefore) / static_cast<double>(scale->redis->cluster().masters().size());
    return (bytes - emptyNode * static_cast<double>(replicas.size())) / static_cast<double>(scale->postings);
}

std::vector<uint32_t> queryHashes(std::mt19937_64& random)
{
    std::vector<uint32_t> hashes(envNumber("HARKLET_BENCH_LOOKUPS", LOOKUPS_PER_QUERY));
    for (uint32_t& hash : hashes)
        hash = drawHash(random);
    return hashes;
}

// The matcher's stop limit for the store as it is (FingerprintParams' stop list).
uint64_t stopLimit(const PostingStore& store)
{
    const StoreCounts counts = store.counts();
    const double mean = counts.hashes ? static_cast<double>(counts.postings) / static_cast<double>(counts.hashes) : 0;
    return std::max<uint64_t>(scale->params.stopListMinimum,
                              static_cast<uint64_t>(mean * scale->params.stopListFactor));
}

// `limit` none: every list whole, as a lookup without the stop list in the store.
void runQueries(benchmark::State& state, const PostingStore& store, std::optional<uint64_t> limit = {})
{
    std::mt19937_64 random(100 + state.thread_index());
    std::vector<std::vector<uint32_t>> queries;
    for (int i = 0; i < 64; ++i)
        queries.push_back(queryHashes(random));
    std::vector<double> latencies;
    uint64_t postingsRead = 0;
    size_t next = 0;
    const auto count = [&](uint32_t, std::span<const Posting> postings) { postingsRead += postings.size(); };
    const uint64_t bytesBefore = scale->redis->cluster().stats().bytesRead;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (limit)
            store.lookupUpTo(queries[next++ % queries.size()], *limit, count);
        else
            store.lookup(queries[next++ % queries.size()], count);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // What crossed the network (all threads' queries: exact with one thread).
    if (&store == scale->redis.get())
        state.counters["wire_KB/query"] =
            benchmark::Counter(static_cast<double>(scale->redis->cluster().stats().bytesRead - bytesBefore) / 1024.0,
                               benchmark::Counter::kAvgIterations);
    state.counters["postings/query"] =
        benchmark::Counter(static_cast<double>(postingsRead), benchmark::Counter::kAvgIterations);
    state.counters["KB/query"] = benchmark::Counter(static_cast<double>(postingsRead) * sizeof(Posting) / 1024.0,
                                                    benchmark::Counter::kAvgIterations);
    scale->latencies.add(state, latencies);
}

void BM_ClusterQuery(benchmark::State& state) { runQueries(state, *scale->redis); }

void BM_ClusterQueryStopped(benchmark::State& state) { runQueries(state, *scale->redis, stopLimit(*scale->redis)); }

void BM_LmdbQuery(benchmark::State& state)
{
    if (!scale->lmdb) {
        state.SkipWithError("HARKLET_BENCH_LMDB=0");
        return;
    }
    runQueries(state, *scale->lmdb);
}

} // namespace
} // namespace harklet::server

int main(int argc, char** argv)
{
    using namespace harklet::server;
    benchmark::Initialize(&argc, argv);
    Scale state;
    scale = &state;
    const uint64_t target = envNumber("HARKLET_BENCH_POSTINGS", 2'000'000);
    if (!grow(target))
        return 1;
    const StoreCounts counts = state.redis->counts();
    std::printf("cluster: %llu postings in %llu lists on %d masters; %.1f bytes per posting (used_memory %.1f MB "
                "over an empty cluster); written at %.2f M postings/s\n",
                static_cast<unsigned long long>(counts.postings), static_cast<unsigned long long>(counts.hashes),
                static_cast<int>(envNumber("HARKLET_BENCH_MASTERS", 3)),
                static_cast<double>(state.bytesAfter - state.bytesBefore) / static_cast<double>(counts.postings),
                static_cast<double>(state.bytesAfter - state.bytesBefore) / 1e6,
                static_cast<double>(counts.postings) / state.writeSeconds / 1e6);
    if (const double perPosting = replicaBytesPerPosting(); perPosting > 0)
        std::printf("replicas loaded in full: %.1f bytes per posting\n", perPosting);
    if (state.lmdb) {
        const StoreCounts lmdb = state.lmdb->counts();
        std::printf("LMDB: %.1f bytes per posting\n",
                    static_cast<double>(lmdb.bytes) / static_cast<double>(lmdb.postings));
    }
    std::fflush(stdout);
    benchmark::RegisterBenchmark("ClusterQuery", BM_ClusterQuery)
        ->Unit(benchmark::kMillisecond)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
    std::printf("stop limit: lists over %llu postings are stopped\n",
                static_cast<unsigned long long>(stopLimit(*state.redis)));
    std::fflush(stdout);
    benchmark::RegisterBenchmark("ClusterQueryStopped", BM_ClusterQueryStopped)
        ->Unit(benchmark::kMillisecond)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark("LmdbQuery", BM_LmdbQuery)
        ->Unit(benchmark::kMillisecond)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    state.redis.reset();
    state.lmdb.reset();
    if (!state.lmdbFolder.empty())
        std::filesystem::remove_all(state.lmdbFolder);
    return 0;
}
