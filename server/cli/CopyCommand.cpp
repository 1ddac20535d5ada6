// harklet-server copy: copies the posting lists into an empty store (an index
// folder into a Redis Cluster, or back) and checks the copy.
#include "server/cli/Options.h"

#include "server/fingerprint/FingerprintParams.h"
#include "server/store/StoreCopy.h"

#include <chrono>
#include <cstdio>

namespace harklet::server::cli {
namespace {

int runCopy(const Arguments& a)
{
    const std::string from = option(a, "--from");
    const std::string to = option(a, "--to");
    if (from.empty() || to.empty() || !a.positional.empty()) {
        say("copy: name the two stores, --from STORE --to STORE");
        return EXIT_USAGE;
    }
    try {
        const auto source = openStore(from, FingerprintParams{}, StoreAccess::ReadOnly);
        const auto destination = openStore(to, FingerprintParams{}, StoreAccess::ReadWrite);
        const auto start = std::chrono::steady_clock::now();
        const CopyReport report = copyStore(*source, *destination);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!report.mismatch.empty()) {
            say("copy: the copy differs from its source: " + report.mismatch);
            return EXIT_FAILURE_RUN;
        }
        std::printf("copied %llu postings in %llu lists from %s to %s in %.1f s; counts agree, %llu sampled lists "
                    "identical\n",
                    static_cast<unsigned long long>(report.postings), static_cast<unsigned long long>(report.hashes),
                    source->describe().c_str(), destination->describe().c_str(), seconds,
                    static_cast<unsigned long long>(report.sampledLists));
        return EXIT_OK;
    } catch (const StoreError& e) {
        say(std::string("copy: ") + e.what());
        return EXIT_FAILURE_RUN;
    }
}

} // namespace

const Command COPY_COMMAND = {
    "copy",
    "copy --from STORE --to STORE",
    "copy the posting lists into an empty store and check the copy",
    "Usage: harklet-server copy --from STORE --to STORE\n"
    "Copy the posting lists from one store to another (an index folder into a Redis\n"
    "Cluster, or back), then check the copy by its counts and a sample of lists. The\n"
    "catalogue file stays where it is. A STORE is a folder or\n"
    "redis://HOST:PORT[,HOST:PORT...][?timeout_ms=N&attempts=N].\n"
    "\n"
    "  --from STORE        the store to copy\n"
    "  --to STORE          an empty store to copy into\n"
    "\n"
    "Exit code 0 when the copy is checked, 1 when it fails or differs, 2 for a bad\n"
    "command line.\n",
    {"--from", "--to"},
    runCopy,
};

} // namespace harklet::server::cli
