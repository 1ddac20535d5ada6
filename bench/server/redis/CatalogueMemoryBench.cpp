// What the catalogue costs the one master that holds its slot in a Redis Cluster, and
// what one reply's read of it (record, cover, first related track: one script) takes.
// First, with HARKLET_BENCH_CORPUS=DIR, the folder is indexed into a new cluster by
// `harklet-server index --store`, and every key in the catalogue's slot is weighed
// (MEMORY USAGE); its records and covers then shape the synthetic catalogue. That one
// is grown through RedisCatalogue to HARKLET_BENCH_TRACKS tracks (default 20,000),
// albums of ten tracks sharing a cover (HARKLET_BENCH_COVER_EVERY=0: no covers), three
// albums an artist (HARKLET_BENCH_ALBUMS_PER_ARTIST), the master's used_memory read at checkpoints so that the cost of
// a track is a slope (HARKLET_BENCH_LISTPACK_VALUE=N first sets the masters' hash-max-listpack-value). Then the reply's
// read and a PING to that master, on 1 and 8 threads.
//
//   HARKLET_BENCH_CORPUS=/path/to/music HARKLET_BENCH_TRACKS=1000000
//     build/bench/server/server_redis_CatalogueMemoryBench   (on one command line)
#include "bench/server/redis/BenchSupport.h"
#include "server/catalogue/CoverImage.h"
#include "server/catalogue/RedisCatalogue.h"
#include "tests/server/support/RedisClusterHarness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace harklet::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PREFIX = "harklet:{catalogue}:";
constexpr uint32_t TRACKS_PER_ALBUM = 10;
constexpr uint32_t TRACKS_PER_BATCH = 64;
constexpr int WRITERS = 4;

struct Bench {
    std::unique_ptr<test::RedisClusterHarness> cluster;
    int port = 0; // the master of the catalogue's slot
    uint16_t slot = 0;
    std::unique_ptr<RedisCluster> client;
    std::unique_ptr<RedisCatalogue> catalogue;
    NodeAddress master;
    uint32_t tracks = 0;
    ThreadLatencies latencies;
};

Bench* bench = nullptr;

double infoField(int port, const std::string& section, const std::string& field)
{
    const std::string info = bench->cluster->text(port, {"INFO", section});
    const size_t at = info.find(field + ":");
    return at == std::string::npos ? 0 : std::stod(info.substr(at + field.size() + 1));
}

double usedMemory(int port) { return infoField(port, "memory", "used_memory"); }

int64_t memoryUsage(const std::string& key)
{
    const auto reply = bench->cluster->command(bench->port, {"MEMORY", "USAGE", key, "SAMPLES", "0"});
    return reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

// "t:12" -> "t", "cover:ab12..." -> "cover", "paths" -> "paths"; empty for a key
// outside the catalogue (posting lists that hash to the same slot).
std::string kindOf(const std::string& key)
{
    if (key.rfind(PREFIX, 0) != 0)
        return {};
    const std::string name = key.substr(std::string(PREFIX).size());
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(0, colon);
}

std::vector<std::string> keysInSlot()
{
    const auto reply =
        bench->cluster->command(bench->port, {"CLUSTER", "GETKEYSINSLOT", std::to_string(bench->slot), "10000000"});
    std::vector<std::string> keys;
    for (size_t i = 0; reply && reply->type == REDIS_REPLY_ARRAY && i < reply->elements; ++i)
        keys.emplace_back(reply->element[i]->str, reply->element[i]->len);
    return keys;
}

std::vector<int> otherMasters()
{
    std::vector<int> ports;
    for (const auto& node : bench->cluster->nodes())
        if (node.port != bench->port &&
            bench->cluster->text(node.port, {"INFO", "replication"}).find("role:master") != std::string::npos)
            ports.push_back(node.port);
    return ports;
}

// Indexes `folder` into the cluster and weighs every catalogue key; returns the
// records read back (their field lengths and covers shape the synthetic tracks).
std::vector<Track> indexCorpus(const std::string& folder)
{
    const std::vector<int> others = otherMasters();
    const double before = usedMemory(bench->port);
    double othersBefore = 0;
    for (int port : others)
        othersBefore += usedMemory(port);
    const std::string command = std::string(HARKLET_SERVER_BINARY) + " index --progress never --jobs " +
                                std::to_string(envNumber("HARKLET_BENCH_JOBS", 4)) + " --store " +
                                bench->cluster->storeAddress() + " '" + folder + "' >&2";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "indexing %s failed\n", folder.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double after = usedMemory(bench->port);
    double othersAfter = 0;
    for (int port : others)
        othersAfter += usedMemory(port);

    std::map<std::string, std::pair<uint64_t, int64_t>> kinds; // kind -> keys, bytes
    int64_t total = 0;
    for (const std::string& key : keysInSlot()) {
        const std::string kind = kindOf(key);
        if (kind.empty())
            continue;
        auto& [count, bytes] = kinds[kind];
        const int64_t usage = memoryUsage(key);
        ++count;
        bytes += usage;
        total += usage;
    }
    std::vector<Track> records;
    const auto totals = bench->catalogue->totals();
    for (const FileStamp& stamp : bench->catalogue->stamps())
        if (auto t = bench->catalogue->track(stamp.id))
            records.push_back(std::move(*t));
    size_t coverBytes = 0, withCover = 0;
    for (const Track& t : records)
        if (!t.info.coverJpeg.empty()) {
            coverBytes += t.info.coverJpeg.size();
            ++withCover;
        }
    const double postingsShare = others.empty() ? 0 : (othersAfter - othersBefore) / static_cast<double>(others.size());
    std::printf("corpus %s: %zu tracks (%llu complete, %.1f h), %llu distinct covers, indexed in %.0f s\n",
                folder.c_str(), records.size(), static_cast<unsigned long long>(totals.tracks), totals.seconds / 3600,
                static_cast<unsigned long long>(totals.covers), seconds);
    std::printf("  catalogue master used_memory %.0f -> %.0f (+%.1f KB); each other master +%.1f KB (its lists); "
                "so the catalogue about %.1f KB\n",
                before, after, (after - before) / 1024, postingsShare / 1024, (after - before - postingsShare) / 1024);
    std::printf("  MEMORY USAGE over the slot's keys: %.1f KB in all, %.0f bytes per track\n",
                static_cast<double>(total) / 1024,
                records.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(records.size()));
    for (const auto& [kind, value] : kinds)
        std::printf("    %-12s %7llu keys %10lld bytes (%.0f a key)\n", kind.c_str(),
                    static_cast<unsigned long long>(value.first), static_cast<long long>(value.second),
                    static_cast<double>(value.second) / static_cast<double>(value.first));
    if (withCover)
        std::printf("  %zu tracks with a cover, JPEG %.0f bytes on average\n", withCover,
                    static_cast<double>(coverBytes) / static_cast<double>(withCover));
    std::fflush(stdout);
    return records;
}

// Text of `length` characters ending in `number`, so that every value is distinct.
std::string numbered(const std::string& stem, size_t length, uint64_t number)
{
    std::string digits = " " + std::to_string(number);
    std::string text = stem.substr(0, length > digits.size() ? length - digits.size() : 0);
    text.resize(std::max(length, digits.size()) - digits.size(), 'x');
    return text + digits;
}

struct Shapes {
    std::vector<TrackInfo> samples; // the corpus's, or typical lengths
    std::vector<Picture> pictures;  // decoded covers to vary
};

Shapes shapesFrom(const std::vector<Track>& records)
{
    Shapes shapes;
    for (const Track& t : records) {
        shapes.samples.push_back(t.info);
        if (!t.info.coverJpeg.empty()) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(t.info.coverJpeg.data());
            if (auto picture = CoverImage::decode({bytes, t.info.coverJpeg.size()}))
                shapes.pictures.push_back(std::move(*picture));
        }
    }
    if (shapes.samples.empty()) {
        TrackInfo typical;
        typical.path = "/srv/music/Some Artist Name/The Album Title Here/07 A Track Title of Some Length.flac";
        typical.title = "A Track Title of Some";
        typical.artist = "Some Artist Name";
        typical.album = "The Album Title Here";
        typical.durationSeconds = 240;
        typical.size = 30'000'000;
        shapes.samples.push_back(typical);
    }
    if (shapes.pictures.empty()) {
        // A smooth picture with a little grain compresses about as album art does.
        Picture picture{ALBUM_ART_SIZE, ALBUM_ART_SIZE, std::vector<uint8_t>(ALBUM_ART_SIZE * ALBUM_ART_SIZE * 3)};
        std::mt19937 random(3);
        for (int y = 0; y < ALBUM_ART_SIZE; ++y)
            for (int x = 0; x < ALBUM_ART_SIZE; ++x)
                for (int c = 0; c < 3; ++c)
                    picture.rgb[(y * ALBUM_ART_SIZE + x) * 3 + c] =
                        static_cast<uint8_t>((x * (c + 1) + y * (3 - c)) % 200 + random() % 40);
        shapes.pictures.push_back(std::move(picture));
    }
    return shapes;
}

// Album `album`'s cover: a corpus picture with a few pixels set from the album
// number, so that every album's JPEG (and its SHA-1) is its own.
std::string coverOf(const Shapes& shapes, uint64_t album)
{
    Picture picture = shapes.pictures[album % shapes.pictures.size()];
    for (int bit = 0; bit < 24; ++bit)
        picture.rgb[static_cast<size_t>(bit) * 3 * 3] = (album >> bit) & 1 ? 255 : 0;
    return CoverImage::encodeJpeg(picture);
}

// Albums an artist (HARKLET_BENCH_ALBUMS_PER_ARTIST): a reply's read looks at every
// track of its artist to find the first related one.
const uint64_t albumsPerArtist = envNumber("HARKLET_BENCH_ALBUMS_PER_ARTIST", 3);

TrackInfo trackOf(const Shapes& shapes, uint64_t n, uint32_t coverEvery)
{
    const uint64_t album = n / TRACKS_PER_ALBUM;
    const uint64_t artist = album / albumsPerArtist;
    const TrackInfo& s = shapes.samples[n % shapes.samples.size()];
    TrackInfo info;
    info.path = numbered(s.path, s.path.size(), n);
    info.title = numbered(s.title, std::max<size_t>(s.title.size(), 12), n);
    info.artist = numbered(s.artist, std::max<size_t>(s.artist.size(), 10), artist);
    info.album = numbered(s.album, std::max<size_t>(s.album.size(), 12), album);
    info.size = s.size;
    info.mtime = 1'700'000'000 + static_cast<int64_t>(n);
    info.durationSeconds = s.durationSeconds;
    if (coverEvery) {
        // The tracks of one cover come one after another: keep the last one made.
        thread_local uint64_t lastCover = UINT64_MAX;
        thread_local std::string lastJpeg;
        if (n / coverEvery != lastCover) {
            lastCover = n / coverEvery;
            lastJpeg = coverOf(shapes, lastCover);
        }
        info.coverJpeg = lastJpeg;
    }
    return info;
}

// Weighs a sample of keys of each kind in the synthetic catalogue.
void weighSamples(uint64_t tracks, uint64_t covers)
{
    std::mt19937_64 random(11);
    std::uniform_int_distribution<uint64_t> id(1, tracks);
    auto mean = [](auto keyOf, int count) {
        int64_t bytes = 0;
        for (int i = 0; i < count; ++i)
            bytes += memoryUsage(keyOf(i));
        return static_cast<double>(bytes) / count;
    };
    const auto sampleIds = [&](int) { return std::string(PREFIX) + "t:" + std::to_string(id(random)); };
    std::printf("MEMORY USAGE of sample keys (%llu tracks, %llu covers):\n", static_cast<unsigned long long>(tracks),
                static_cast<unsigned long long>(covers));
    std::printf("  t:ID (a record)          %.0f bytes (mean of 1000)\n", mean(sampleIds, 1000));
    const auto coverNames =
        bench->cluster->command(bench->port, {"HRANDFIELD", std::string(PREFIX) + "coverrefs", "200"});
    if (coverNames && coverNames->type == REDIS_REPLY_ARRAY && coverNames->elements > 0) {
        const auto coverKey = [&](int i) {
            const redisReply* name = coverNames->element[static_cast<size_t>(i) % coverNames->elements];
            return std::string(PREFIX) + "cover:" + std::string(name->str, name->len);
        };
        std::printf("  cover:SHA1 (a JPEG)      %.0f bytes (mean of 200)\n", mean(coverKey, 200));
    }
    for (const char* big : {"paths", "ids", "coverrefs"}) {
        const double bytes = static_cast<double>(memoryUsage(std::string(PREFIX) + big));
        const double per = std::string(big) == "coverrefs" ? static_cast<double>(std::max<uint64_t>(covers, 1))
                                                           : static_cast<double>(tracks);
        std::printf("  %-24s %.1f MB, %.1f bytes an entry\n", big, bytes / 1e6, bytes / per);
    }
    // The artist and album sets of a few tracks.
    int64_t artistBytes = 0, albumBytes = 0;
    for (int i = 0; i < 200; ++i) {
        const auto names = bench->cluster->command(
            bench->port, {"HMGET", std::string(PREFIX) + "t:" + std::to_string(id(random)), "artist", "album"});
        if (!names || names->type != REDIS_REPLY_ARRAY || names->elements != 2)
            continue;
        artistBytes +=
            memoryUsage(std::string(PREFIX) + "artist:" + std::string(names->element[0]->str, names->element[0]->len));
        albumBytes +=
            memoryUsage(std::string(PREFIX) + "album:" + std::string(names->element[1]->str, names->element[1]->len));
    }
    std::printf("  artist:NAME (%llu tracks)   %.0f bytes; album:NAME (%u tracks) %.0f bytes (means of 200)\n",
                static_cast<unsigned long long>(TRACKS_PER_ALBUM * albumsPerArtist),
                static_cast<double>(artistBytes) / 200, TRACKS_PER_ALBUM, static_cast<double>(albumBytes) / 200);
}

// Grows the catalogue through RedisCatalogue, WRITERS threads of batches (addPending
// for each track, then markComplete for the batch, as an index run does), and fits
// the master's used_memory to the tracks written.
void growSynthetic(const Shapes& shapes, uint64_t target, uint32_t coverEvery)
{
    const double empty = usedMemory(bench->port);
    std::vector<uint64_t> checkpoints;
    for (uint64_t at = std::min<uint64_t>(target, 10'000); at < target; at = at * 2)
        checkpoints.push_back(at);
    checkpoints.push_back(target);

    std::atomic<uint64_t> next{0};
    std::vector<std::pair<double, double>> points; // tracks, used_memory
    double writeSeconds = 0;
    uint64_t coverBytes = 0;
    std::mutex coverMutex;
    for (uint64_t checkpoint : checkpoints) {
        const auto start = Clock::now();
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; ++w)
            writers.emplace_back([&] {
                uint64_t mine = 0;
                for (;;) {
                    const uint64_t first = next.fetch_add(TRACKS_PER_BATCH);
                    if (first >= checkpoint) {
                        next.fetch_sub(TRACKS_PER_BATCH);
                        break;
                    }
                    std::vector<uint32_t> ids;
                    for (uint64_t n = first; n < std::min(first + TRACKS_PER_BATCH, checkpoint); ++n) {
                        const TrackInfo info = trackOf(shapes, n, coverEvery);
                        if (coverEvery && n % coverEvery == 0)
                            mine += info.coverJpeg.size();
                        ids.push_back(bench->catalogue->addPending(info));
                    }
                    bench->catalogue->markComplete(ids);
                }
                std::lock_guard lock(coverMutex);
                coverBytes += mine;
            });
        for (auto& writer : writers)
            writer.join();
        next = checkpoint;
        writeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        const double used = usedMemory(bench->port);
        points.emplace_back(static_cast<double>(checkpoint), used);
        std::printf("  %8llu tracks: used_memory %.1f MB (+%.1f MB over the empty master, %.0f bytes a track)\n",
                    static_cast<unsigned long long>(checkpoint), used / 1e6, (used - empty) / 1e6,
                    (used - empty) / static_cast<double>(checkpoint));
        std::fflush(stdout);
    }
    // Least squares over the checkpoints.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double n = static_cast<double>(points.size());
    const double slope = points.size() > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : (sy - empty) / sx;
    const uint64_t covers = coverEvery ? (target + coverEvery - 1) / coverEvery : 0;
    std::printf("synthetic: %llu tracks, %llu distinct covers (JPEG %.0f bytes on average), written at %.0f tracks/s "
                "by %d writers; used_memory slope %.0f bytes a track\n",
                static_cast<unsigned long long>(target), static_cast<unsigned long long>(covers),
                covers ? static_cast<double>(coverBytes) / static_cast<double>(covers) : 0.0,
                static_cast<double>(target) / writeSeconds, WRITERS, slope);
    weighSamples(target, covers);
    std::fflush(stdout);
}

// What a reply reads of its track: the record with its cover and first related track.
void BM_ReplyRead(benchmark::State& state)
{
    std::mt19937_64 random(40 + state.thread_index());
    std::uniform_int_distribution<uint32_t> id(1, bench->tracks);
    std::vector<double> mine;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const uint32_t which = id(random);
        const auto track = bench->catalogue->track(which);
        const bool related = bench->catalogue->hasRelated(which);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (track)
            bytes += track->info.coverJpeg.size();
        benchmark::DoNotOptimize(related);
    }
    state.counters["cover_B"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    bench->latencies.add(state, mine);
}

// The bound: one round trip to the same master through the same client.
void BM_Ping(benchmark::State& state)
{
    std::vector<double> mine;
    for (auto _ : state) {
        const auto start = Clock::now();
        Reply reply;
        std::string error;
        if (!bench->client->runOn(bench->master, {"PING"}, reply, error))
            state.SkipWithError(error.c_str());
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    bench->latencies.add(state, mine);
}

} // namespace
} // namespace harklet::server

int main(int argc, char** argv)
{
    using namespace harklet::server;
    benchmark::Initialize(&argc, argv);
    Bench state;
    bench = &state;
    test::RedisClusterHarness::Options options;
    options.replicasPerMaster = 0;
    options.persistence = test::RedisClusterHarness::Persistence::NONE;
    state.cluster = std::make_unique<test::RedisClusterHarness>(options);
    if (!state.cluster->started()) {
        std::fprintf(stderr, "no cluster: %s\n", state.cluster->skipReason().c_str());
        return 1;
    }
    const int seed = state.cluster->nodes().front().port;
    const auto slot = state.cluster->command(seed, {"CLUSTER", "KEYSLOT", std::string(PREFIX) + "next"});
    if (!slot || slot->type != REDIS_REPLY_INTEGER) {
        std::fprintf(stderr, "the cluster did not name the catalogue's slot\n");
        return 1;
    }
    state.slot = static_cast<uint16_t>(slot->integer);
    state.port = state.cluster->masterOfSlot(state.slot);
    RedisCluster::Options clusterOptions;
    clusterOptions.timeout = std::chrono::milliseconds(60000);
    state.client = std::make_unique<RedisCluster>(std::vector<NodeAddress>{{"127.0.0.1", seed}}, clusterOptions);
    state.catalogue = std::make_unique<RedisCatalogue>(*state.client, "the benchmark's cluster");
    state.master = NodeAddress{"127.0.0.1", state.port};
    std::printf("catalogue slot %u on the master at port %d\n", state.slot, state.port);

    std::vector<Track> records;
    if (const char* corpus = std::getenv("HARKLET_BENCH_CORPUS"); corpus && *corpus) {
        records = indexCorpus(corpus);
        for (const auto& node : state.cluster->nodes())
            state.cluster->command(node.port, {"FLUSHALL", "SYNC"});
    }
    // A record whose path is longer than hash-max-listpack-value (64 by default) is
    // kept as a full hash table; an operator can raise the limit.
    if (const uint64_t listpack = envNumber("HARKLET_BENCH_LISTPACK_VALUE", 0))
        for (const auto& node : state.cluster->nodes())
            state.cluster->command(node.port, {"CONFIG", "SET", "hash-max-listpack-value", std::to_string(listpack)});
    const Shapes shapes = shapesFrom(records);
    const uint64_t target = envNumber("HARKLET_BENCH_TRACKS", 20'000);
    const auto coverEvery = static_cast<uint32_t>(envNumber("HARKLET_BENCH_COVER_EVERY", TRACKS_PER_ALBUM));
    growSynthetic(shapes, target, coverEvery);
    state.tracks = static_cast<uint32_t>(target);

    for (auto* b :
         {benchmark::RegisterBenchmark("ReplyRead", BM_ReplyRead), benchmark::RegisterBenchmark("Ping", BM_Ping)})
        b->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
