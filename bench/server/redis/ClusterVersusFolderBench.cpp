// The same identifications on a Redis Cluster and on the LMDB folder it was copied
// from: every upload matched against both, the answers compared one by one, and the
// time of each match (fingerprint, lookups, histogram) on each store, p50 and p99.
// By hand, with a real index and saved client uploads:
//
//   HARKLET_BENCH_INDEX=/path/to/index HARKLET_BENCH_UPLOADS=/path/to/uploads
//   HARKLET_BENCH_QUERIES=1000 build/bench/server/server_redis_ClusterVersusFolderBench
//   (the three variables on one command line)
//
// The index folder holds the catalogue too; the cluster is a new one on loopback ports.
#include "server/index/IndexCopy.h"
#include "server/index/IndexFolder.h"
#include "server/store/StoreCopy.h"
#include "server/upload/UploadParser.h"
#include "tests/server/support/RedisClusterHarness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace harklet::server;
using Clock = std::chrono::steady_clock;

namespace {

struct Timed {
    MatchDetail detail;
    double ms = 0;
};

// The clock stops only once matchDetailed has returned its whole result, so `ms` covers the
// complete match and none of the comparing or printing done later.
Timed timedMatch(const IndexFolder& index, const std::vector<float>& samples)
{
    const auto start = Clock::now();
    Timed timed{index.matcher().matchDetailed(samples)};
    timed.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return timed;
}

// Scores and offsets are compared with plain equality, without tolerance, since both stores are
// meant to hold the same postings. Two answers without a best match are equal if both have the
// same `accepted`. The first test also ensures that `b.best` holds a value wherever `a.best` does,
// which the dereferences below rely on.
bool sameAnswer(const MatchDetail& a, const MatchDetail& b)
{
    if (a.accepted != b.accepted || a.best.has_value() != b.best.has_value())
        return false;
    return !a.best ||
           (a.best->track == b.best->track && a.best->score == b.best->score && a.best->offsetMs == b.best->offsetMs);
}

// Takes its values by copy, as it sorts them and the caller's list must keep its order. The index
// is p times the count, cut to a whole number: of 10 values, p 0.5 gives index 5, the sixth
// smallest, and p 0.99 gives 9, the largest. The bound matters for p = 1, which would otherwise
// index one past the end.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

} // namespace

int main()
{
    const char* indexPath = std::getenv("HARKLET_BENCH_INDEX");
    const char* uploadsPath = std::getenv("HARKLET_BENCH_UPLOADS");
    const char* queriesText = std::getenv("HARKLET_BENCH_QUERIES");
    if (!indexPath || !uploadsPath) {
        std::fprintf(stderr, "set HARKLET_BENCH_INDEX (an index folder) and HARKLET_BENCH_UPLOADS (saved uploads)\n");
        return 2;
    }
    const size_t wanted = queriesText ? std::strtoul(queriesText, nullptr, 10) : 500;
    const FingerprintParams params;

    harklet::server::test::RedisClusterHarness::Options options;
    options.persistence = harklet::server::test::RedisClusterHarness::Persistence::NONE;
    harklet::server::test::RedisClusterHarness cluster(options);
    if (!cluster.started()) {
        std::fprintf(stderr, "no cluster: %s\n", cluster.skipReason().c_str());
        return 1;
    }
    const IndexLocation folderLocation = IndexLocation::resolve(indexPath);
    const IndexLocation clusterLocation = IndexLocation::resolve(cluster.storeAddress());
    {
        // The block ends `from` before the same folder is opened again below: LMDB does not allow
        // one environment to be open twice in a process.
        IndexFolder from(folderLocation, params, StoreAccess::READ_ONLY);
        const auto start = Clock::now();
        const IndexCopyReport report = copyIndex(from, cluster.storeAddress());
        // A mismatch is printed but does not stop the run; the exit status rests on the compared
        // answers.
        std::printf("copied %llu postings in %.1f s%s%s\n", static_cast<unsigned long long>(report.postings.postings),
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    report.mismatch.empty() ? "" : "; MISMATCH: ", report.mismatch.c_str());
    }
    const IndexFolder onFolder(folderLocation, params, StoreAccess::READ_ONLY);
    const IndexFolder onCluster(clusterLocation, params, StoreAccess::READ_ONLY);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(uploadsPath))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // Directory order is unspecified, so sorting makes a limited run pick the same files each
    // time.
    std::sort(files.begin(), files.end());
    // The minimum keeps resize from growing the list with empty paths when fewer files exist than
    // wanted.
    files.resize(std::min(files.size(), wanted));

    std::vector<double> folderMs, clusterMs;
    size_t same = 0, accepted = 0, unreadable = 0;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const UploadResult upload = parseUpload(body);
        if (!upload.ok()) {
            ++unreadable;
            continue;
        }
        // Both stores get the same samples, so fingerprinting is equal work in both times and the
        // stores' lookups make the difference.
        const Timed a = timedMatch(onFolder, upload.samples);
        const Timed b = timedMatch(onCluster, upload.samples);
        folderMs.push_back(a.ms);
        clusterMs.push_back(b.ms);
        same += sameAnswer(a.detail, b.detail) ? 1 : 0;
        // Counts the folder's verdicts only; a cluster that disagrees shows up in `same` instead.
        accepted += a.detail.accepted ? 1 : 0;
        if (!sameAnswer(a.detail, b.detail))
            std::printf("different answers for %s\n", file.filename().c_str());
    }
    // Both time lists grow together, once per readable upload, so either size is the number of
    // matches.
    const size_t matched = folderMs.size();
    std::printf("%zu uploads (%zu unreadable): %zu answers identical, %zu accepted\n", matched, unreadable, same,
                accepted);
    std::printf("| store | p50 | p99 | mean |\n| --- | --- | --- | --- |\n");
    auto row = [](const char* name, const std::vector<double>& ms) {
        double sum = 0;
        for (double v : ms)
            sum += v;
        std::printf("| %s | %.1f ms | %.1f ms | %.1f ms |\n", name, percentile(ms, 0.5), percentile(ms, 0.99),
                    ms.empty() ? 0.0 : sum / static_cast<double>(ms.size()));
    };
    row("LMDB folder", folderMs);
    row("Redis Cluster (3 masters, 3 replicas, loopback)", clusterMs);
    // Success needs every compared answer to be identical; with no readable upload, 0 equals 0 and
    // the status is also 0.
    return same == matched ? 0 : 1;
}
