// A bounded load on loopback: 16 clients with kept connections send 5000
// uploads between them to one service; every answer must be the right one
// and the process's resident memory must not grow once it has warmed up.
// The throughput and p99 it saw are printed for the README.
#include "server/http/IdService.h"

#include "server/ingest/Indexer.h"
#include "tests/server/support/ScratchFolder.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a shared library built without ThreadSanitizer: its
// locks are invisible, so accesses it orders itself look like races. Ours,
// in the code built here, are still checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

namespace harklet::server {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int QUERIES = 200;         // the same paths, fewer times: ThreadSanitizer is slow
constexpr bool CHECK_MEMORY = false; // and its shadow memory is no measure
#elif defined(__SANITIZE_ADDRESS__)
constexpr int QUERIES = 500; // AddressSanitizer is slow too
// Its quarantine keeps freed blocks resident by design (up to 256 MB), so
// resident memory is no measure of a leak there; LeakSanitizer checks leaks.
constexpr bool CHECK_MEMORY = false;
#else
constexpr int QUERIES = 5000;
constexpr bool CHECK_MEMORY = true;
#endif
constexpr int CLIENTS = 16;
constexpr int TRACKS = 8;
constexpr int RATE = 8000;

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

struct Query {
    std::string body;
    std::string expectedTrack; // empty: no match expected
};

TEST(Load, SixteenClientsGetEveryAnswerRightWithSteadyMemory)
{
    test::ScratchFolder folder;
    std::vector<std::vector<float>> tracks;
    for (int k = 0; k < TRACKS; ++k) {
        tracks.push_back(testing::syntheticMusic(static_cast<uint32_t>(k + 10), 40, RATE));
        test::writeSoundFile(folder / ("music/t" + std::to_string(k) + ".wav"), tracks.back(), RATE);
    }
    IndexLocation where = IndexLocation::resolve(folder / "index");
    {
        IndexFolder index(where, FingerprintParams{}, StoreAccess::READ_WRITE);
        IndexerOptions options;
        options.progress = ProgressDisplay::NEVER;
        Indexer(index, FingerprintParams{}, options).run({folder / "music"});
    }
    std::map<std::string, std::string> idOf;
    {
        IndexFolder index(where, FingerprintParams{}, StoreAccess::READ_ONLY);
        for (const FileStamp& s : index.catalogue().stamps())
            idOf[std::filesystem::path(s.path).filename().string()] = std::to_string(s.id);
    }

    std::vector<Query> queries;
    for (int k = 0; k < TRACKS; ++k)
        for (double from : {2.0, 17.0, 28.0}) {
            auto begin = tracks[static_cast<size_t>(k)].begin() + static_cast<long>(from * RATE);
            auto image = testing::clientUpload(std::vector<float>(begin, begin + 11 * RATE));
            queries.push_back({std::string(image.begin(), image.end()), idOf["t" + std::to_string(k) + ".wav"]});
        }
    auto noise = testing::clientUpload(testing::noise(88000, 0.1f, 5));
    queries.push_back({std::string(noise.begin(), noise.end()), ""});

    ServiceOptions options;
    options.port = 0;
    IdService service(options, where, FingerprintParams{}, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(service.bind(error)) << error;
    std::thread runner([&] { service.run(); });

    std::atomic<int> next{0}, wrong{0}, failed{0};
    std::atomic<long> warmKiB{0};
    std::vector<std::vector<double>> latencies(CLIENTS);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", service.port());
            client.set_keep_alive(true);
            // A slow machine (or a sanitizer) queues uploads for seconds; the
            // client waits for its answer rather than giving up after the
            // library's 5 s, since an answer that never comes is what counts.
            client.set_read_timeout(std::chrono::seconds(120));
            for (int i; (i = next++) < QUERIES;) {
                // Every connection thread has by then matched often enough to
                // have reached its working size.
                if (i == QUERIES * 3 / 5)
                    warmKiB = residentKiB();
                const Query& q = queries[static_cast<size_t>(i) % queries.size()];
                auto t0 = std::chrono::steady_clock::now();
                auto res = client.Post("/servlet/TarvikId?id=1017&ownerIdentifier=load", q.body, "");
                // A kept connection that the server closed as this request
                // left is tried once more on a new one, as HTTP clients do
                // (libcurl in the client among them); an answer that is not
                // a 200 is never retried.
                if (!res)
                    res = client.Post("/servlet/TarvikId?id=1017&ownerIdentifier=load", q.body, "");
                latencies[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                if (!res || res->status != 200) {
                    ++failed;
                    continue;
                }
                std::string expected =
                    q.expectedTrack.empty() ? std::string(4, '\0') : "<TRACK_ID>" + q.expectedTrack + "</TRACK_ID>";
                if (res->body.find(expected) == std::string::npos)
                    ++wrong;
            }
        });
    for (std::thread& t : clients)
        t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long endKiB = residentKiB();
    service.stop();
    runner.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Steady: the last two fifths of the run add little (a leak of one upload
    // body per request would add 350 MB).
    if (CHECK_MEMORY) {
        EXPECT_LT(endKiB - warmKiB.load(), 64 * 1024)
            << "resident memory grew from " << warmKiB << " to " << endKiB << " KiB";
    }

    std::vector<double> all;
    for (auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    std::printf("%d uploads from %d clients in %.2f s: %.0f per second, p50 %.1f ms, p99 %.1f ms, "
                "resident %ld KiB after warm-up, %ld KiB at the end\n",
                QUERIES, CLIENTS, seconds, QUERIES / seconds, all[all.size() / 2], all[all.size() * 99 / 100],
                warmKiB.load(), endKiB);
}

} // namespace
} // namespace harklet::server
