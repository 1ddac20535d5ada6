// harklet-server copy: copies a whole index, postings and catalogue, into an
// empty store (an index folder into a Redis Cluster, or back) and checks the copy.
#include "server/cli/Options.h"

#include "server/index/IndexCopy.h"

#include <chrono>
#include <cstdio>

namespace harklet::server::cli {
namespace {

// Copies one index into another store and reports the outcome as an exit code. The arguments are
// checked first, then the source is opened for reading only, and copyIndex() does both the copying
// and the comparison. Its report decides the result: a mismatch or an exception gives a failure,
// otherwise one line of counts goes to standard output. Errors go to standard error through say().
int runCopy(const Arguments& a)
{
    const std::string from = option(a, "--from");
    const std::string to = option(a, "--to");
    if (from.empty() || to.empty() || !a.positional.empty()) {
        say("copy: name the two stores, --from STORE --to STORE");
        return EXIT_USAGE;
    }
    // openIndex() has already said what went wrong when it returns null, so no second message
    // follows.
    auto source = openIndex(IndexLocation::resolve(from), StoreAccess::READ_ONLY);
    if (!source)
        return EXIT_FAILURE_RUN;
    try {
        const auto start = std::chrono::steady_clock::now();
        const IndexCopyReport report = copyIndex(*source, to);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A mismatch is reported by text, not by an exception: an empty string means the copy
        // agreed with its source.
        if (!report.mismatch.empty()) {
            say("copy: the copy differs from its source: " + report.mismatch);
            return EXIT_FAILURE_RUN;
        }
        // The casts make each count fit %llu whatever its own integer type is.
        std::printf("copied %llu postings in %llu lists and %llu tracks from %s to %s in %.1f s; counts agree, "
                    "%llu sampled lists and %llu sampled tracks identical\n",
                    static_cast<unsigned long long>(report.postings.postings),
                    static_cast<unsigned long long>(report.postings.hashes),
                    static_cast<unsigned long long>(report.tracks), source->store().describe().c_str(), to.c_str(),
                    seconds, static_cast<unsigned long long>(report.postings.sampledLists),
                    static_cast<unsigned long long>(report.sampledTracks));
        return EXIT_OK;
    } catch (const std::exception& e) {
        say(std::string("copy: ") + e.what());
        return EXIT_FAILURE_RUN;
    }
}

} // namespace

// The extern declaration in Options.h gives this constant external linkage, which the table in
// Options.cpp needs; a const at namespace scope is otherwise local to its file.
const Command COPY_COMMAND = {
    "copy",
    "copy --from STORE --to STORE",
    "copy a whole index into an empty store and check the copy",
    "Usage: harklet-server copy --from STORE --to STORE\n"
    "Copy a whole index, postings and catalogue, from one store to another (an index\n"
    "folder into a Redis Cluster, or back), then check the copy by its counts, every\n"
    "track and a sample of lists. A STORE is a folder or\n"
    "redis://HOST:PORT[,HOST:PORT...][?timeout_ms=N&attempts=N].\n"
    "\n"
    "  --from STORE        the index to copy\n"
    "  --to STORE          an empty store to copy into\n"
    "\n"
    "Exit code 0 when the copy is checked, 1 when it fails or differs, 2 for a bad\n"
    "command line.\n",
    {"--from", "--to"},
    runCopy,
};

} // namespace harklet::server::cli
