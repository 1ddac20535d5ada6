// harklet-server index: adds the music below folders to the index, skipping
// what is unchanged and dropping what is gone.
#include "server/cli/Options.h"

#include "server/fingerprint/FingerprintParams.h"
#include "server/ingest/Indexer.h"

#include <cstdio>

namespace harklet::server::cli {
namespace {

// Turns the command line into IndexerOptions, opens the index for writing and runs the Indexer
// over the named folders. All options are checked before the index is opened, so a mistyped
// command ends with the usage code and leaves the store alone. Later failures, and a run that
// finds no music, give the failure code instead. Messages and the closing summary go to standard
// error.
int runIndex(const Arguments& a)
{
    if (a.positional.empty()) {
        say("index: name at least one folder of music");
        return EXIT_USAGE;
    }
    IndexerOptions options;
    // The fallbacks pass through the same check as typed values. "0" is within the range for jobs
    // and stands for the default number of threads, while a batch must hold at least one track.
    auto jobs = count(option(a, "--jobs", "0"), 0, 1024);
    auto batch = count(option(a, "--batch", "64"), 1, 100000);
    if (!jobs || !batch) {
        // Only a value the user typed can fail here, as both fallbacks are in range, so option()
        // without a fallback returns that very text. When both are wrong, --jobs is named first.
        say(!jobs ? "--jobs wants a number of threads up to 1024, not " + option(a, "--jobs")
                  : "--batch wants a number of tracks from 1, not " + option(a, "--batch"));
        return EXIT_USAGE;
    }
    options.workers = static_cast<unsigned>(*jobs);
    options.batchTracks = *batch;
    std::string progress = option(a, "--progress", "auto");
    if (progress == "auto")
        options.progress = ProgressDisplay::AUTO;
    else if (progress == "always")
        options.progress = ProgressDisplay::ALWAYS;
    else if (progress == "never")
        options.progress = ProgressDisplay::NEVER;
    else {
        say("--progress wants auto, always or never, not " + progress);
        return EXIT_USAGE;
    }
    auto index = openIndex(location(a), StoreAccess::READ_WRITE);
    if (!index)
        return EXIT_FAILURE_RUN;
    if (index->lostTracks())
        say(index->store().describe() + " had lost the postings of " + std::to_string(index->lostTracks()) +
            " tracks: they are indexed again");
    try {
        IndexerReport report = Indexer(*index, FingerprintParams{}, options).run(a.positional);
        std::fprintf(stderr, "harklet-server: %s\n", report.summary().c_str());
        // The summary is printed even when nothing was found; this test only turns that outcome
        // into a failing exit code.
        if (report.found == 0) {
            say("no music files (WAV, FLAC, Ogg, Opus, MP3) found there");
            return EXIT_FAILURE_RUN;
        }
        return EXIT_OK;
    } catch (const std::exception& e) {
        say("indexing stopped: " + std::string(e.what()) +
            " (what was indexed before is kept: run the same index command again to index the rest)");
        return EXIT_FAILURE_RUN;
    }
}

} // namespace

// The option list must hold each name that runIndex() and location() look up, because
// parseArguments() refuses a name that is not in it.
const Command INDEX_COMMAND = {
    "index",
    "index DIR...",
    "add the music files below the folders to the index",
    "Usage: harklet-server index [OPTION]... DIR...\n"
    "Add the music files below each DIR (WAV, FLAC, Ogg Vorbis, Opus, MP3) to the index.\n"
    "Unchanged files are skipped, changed ones indexed again, files that are gone dropped.\n"
    "\n"
    "  --jobs N            analysis threads (default: one per core)\n"
    "  --progress WHEN     auto (a bar on a terminal), always or never\n"
    "  --batch N           tracks written to the index at a time (default 64)\n" HARKLET_STORE_OPTIONS_USAGE "\n"
    "Exit code 0 when music was indexed, 1 when none was found or the index failed,\n"
    "2 for a bad command line.\n",
    {"--store", "--catalogue", "--jobs", "--progress", "--batch"},
    runIndex,
};

} // namespace harklet::server::cli
