// Adding folders of music to an index: scan, skip what is unchanged, drop what
// is gone, analyse new and changed files on every usable core (decode,
// fingerprint, tags, cover), and write from one thread in the scan's order. A track's catalogue row is written
// PENDING before its postings and marked COMPLETE after them, so an indexer
// killed at any point leaves an index that serves (PENDING tracks are not
// matched) and that the next run cleans up and completes.
#pragma once

#include "server/catalogue/Catalogue.h"
#include "server/fingerprint/Fingerprinter.h"
#include "server/index/IndexFolder.h"
#include "server/ingest/FolderScan.h"
#include "server/ingest/ProgressBar.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace harklet::server {

class PostingStore;

struct IndexerOptions {
    unsigned workers = 0; // analysis threads; 0: one per core of the CPU affinity mask
    ProgressDisplay progress = ProgressDisplay::AUTO;
    std::FILE* out = stderr; // progress bar and per-file messages
    // A batch is written when it holds this many tracks or postings, or is this old.
    size_t batchTracks = 64;
    size_t batchPostings = 2'000'000;
    std::chrono::milliseconds batchAge{3000};
    // At the end of a run an LMDB index file is compacted when more than this
    // share of it is free pages.
    double compactFreeShare = 0.1;
};

struct IndexerReport {
    uint64_t found = 0;
    uint64_t indexed = 0;
    uint64_t unchanged = 0;
    uint64_t dropped = 0;
    uint64_t failed = 0;
    uint64_t duplicates = 0; // new tracks that joined an existing track's group
    uint64_t cleanedUp = 0;  // tracks an earlier, interrupted run left unfinished
    double audioSeconds = 0; // of the files indexed in this run
    double wallSeconds = 0;
    unsigned workers = 0;

    // "indexed 12 files (0.7 h of audio) in 3.2 s, 790x real time (53x per core); ..."
    std::string summary() const;
};

class Indexer {
public:
    Indexer(IndexFolder& index, const FingerprintParams& params, IndexerOptions options = {});

    // Throws StoreError or CatalogueError when the index cannot be written;
    // what was written before stays consistent.
    IndexerReport run(const std::vector<std::string>& roots);

private:
    struct Analysed;
    class Writer;

    // The files to analyse; what is gone, changed or unfinished is removed first.
    std::vector<FoundFile> plan(const std::vector<std::string>& roots, IndexerReport& report, ProgressBar& bar);
    // Analysis on the worker threads, every result written in the scan's order.
    void analyseAndWrite(const std::vector<FoundFile>& work, IndexerReport& report, ProgressBar& bar,
                         std::chrono::steady_clock::time_point start);
    Analysed analyse(const FoundFile& file) const;
    void compact(PostingStore& store, ProgressBar& bar) const;

    IndexFolder& index_;
    FingerprintParams params_;
    IndexerOptions options_;
};

} // namespace harklet::server
