// harklet-match-scores: for calibrating the accept rule. Reads upload files
// (one path a line on standard input), matches each against an index with
// every speed pass, and prints what the matcher saw whether it accepted or
// not: the best candidate, the runner-up of another duplicate group, their
// scores and aligned seconds, and the processor time the match took. Uses the server's own parser, matcher and
// catalogue, so the figures are the server's. With --every-speed it prints
// instead, for every upload and speed, what that speed's ranking pass and its
// full analysis each found, for server/eval/speed-gates.
#include "server/catalogue/SqliteCatalogue.h"
#include "server/fingerprint/FingerprintParams.h"
#include "server/match/Matcher.h"
#include "server/store/PostingStore.h"
#include "server/upload/UploadParser.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace harklet::server;

// The catalogue is the one SQLite file in the index folder.
std::string findCatalogue(const std::filesystem::path& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        char magic[16] = {};
        in.read(magic, sizeof magic);
        if (in && std::string(magic, sizeof magic) == std::string("SQLite format 3\0", 16))
            return entry.path().string();
    }
    return {};
}

void printCandidate(const std::optional<MatchCandidate>& c, const GroupOf& groupOf)
{
    if (!c) {
        std::printf(",,,,,");
        return;
    }
    const auto group = groupOf(c->track);
    std::printf(",%u,%u,%u,%u,%lld", c->track, group ? *group : 0, c->score, c->alignedSeconds,
                static_cast<long long>(c->offsetMs));
}

// This thread's processor time: the match's own cost, whatever else runs.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

void printPass(const MatchDetail& d, const GroupOf& groupOf)
{
    const auto group = d.best ? groupOf(d.best->track) : std::nullopt;
    std::printf(",%d,%u,%u,%u,%u", d.accepted ? 1 : 0, group ? *group : 0, d.best ? d.best->score : 0,
                d.runnerUp ? d.runnerUp->score : 0, d.best ? d.best->alignedSeconds : 0);
}

} // namespace

int main(int argc, char** argv)
{
    const bool everySpeed = argc == 3 && std::string(argv[1]) == "--every-speed";
    if (argc != 2 && !everySpeed) {
        std::fprintf(stderr, "usage: harklet-match-scores [--every-speed] INDEX_FOLDER < upload-paths\n");
        return 2;
    }
    const char* folder = argv[argc - 1];
    try {
        const FingerprintParams params;
        const auto catalogueFile = findCatalogue(folder);
        if (catalogueFile.empty()) {
            std::fprintf(stderr, "harklet-match-scores: no catalogue in %s\n", folder);
            return 1;
        }
        SqliteCatalogue catalogue(catalogueFile);
        const auto store = openStore(folder, params, StoreAccess::READ_ONLY);
        const GroupOf groupOf = [&](uint32_t track) { return catalogue.groupOf(track); };
        const Matcher matcher(*store, params, groupOf);
        // A serving process finds where the index's buckets lie once a
        // snapshot, at its first lookup: done before any match is timed.
        store->lookup(std::vector<uint32_t>{0}, [](uint32_t, std::span<const Posting>) {});

        if (everySpeed)
            std::printf("upload,speed,ranking_accepted,ranking_group,ranking_score,ranking_runner_score,"
                        "ranking_seconds,full_accepted,full_group,full_score,full_runner_score,full_seconds\n");
        else
            std::printf("upload,accepted,passes,landmarks,postings,track,group,score,seconds,offset_ms,"
                        "runner_track,runner_group,runner_score,runner_seconds,runner_offset_ms,cpu_ms\n");
        std::string path;
        while (std::getline(std::cin, path)) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<uint8_t> body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const auto upload = parseUpload(body);
            if (!upload.ok()) {
                std::fprintf(stderr, "harklet-match-scores: %s: %s\n", path.c_str(), upload.error.c_str());
                continue;
            }
            if (everySpeed) {
                for (const auto& speed : matcher.scoreEverySpeed(upload.samples)) {
                    std::printf("%s,%.3f", path.c_str(), speed.speed);
                    printPass(speed.ranking, groupOf);
                    printPass(speed.full, groupOf);
                    std::printf("\n");
                }
                continue;
            }
            const double before = threadCpuMs();
            const auto detail = matcher.matchDetailed(upload.samples, SpeedPasses::ALL);
            const double cpuMs = threadCpuMs() - before;
            std::printf("%s,%d,%u,%u,%llu", path.c_str(), detail.accepted ? 1 : 0, detail.passes, detail.queryLandmarks,
                        static_cast<unsigned long long>(detail.postingsRead));
            printCandidate(detail.best, groupOf);
            printCandidate(detail.runnerUp, groupOf);
            std::printf(",%.3f\n", cpuMs);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "harklet-match-scores: %s\n", e.what());
        return 1;
    }
    return 0;
}
