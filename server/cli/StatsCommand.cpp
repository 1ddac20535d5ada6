// harklet-server stats: what the index holds (tracks, hours, postings) and
// what it costs on disk per hour of audio.
#include "server/cli/Options.h"

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace harklet::server::cli {
namespace {

// Opens the index read-only and prints one labelled line per figure. The catalogue supplies the
// tracks and seconds of audio, the store the postings, hashes and bytes, and the rates per hour
// divide the store's figures by the catalogue's hours. Nothing is printed to standard output here
// unless the index opens.
std::string hoursText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds / 3600.0);
    return text;
}

int runStats(const Arguments& a)
{
    auto index = openIndex(location(a), StoreAccess::READ_ONLY);
    if (!index)
        return EXIT_FAILURE_RUN;
    CatalogueTotals totals = index->catalogue().totals();
    StoreCounts counts = index->store().counts();
    // Kept unrounded for the rates; only the printed hours are cut to two decimals, so 5400
    // seconds shows as 1.50.
    double hours = totals.seconds / 3600.0;
    // An index without audio gives a rate of 0 instead of a division by zero. With 1.5 hours,
    // 30000 postings print as 20000 per hour.
    auto perHour = [&](double value) { return hours > 0 ? value / hours : 0.0; };
    std::printf("index:          %s\n", index->store().describe().c_str());
    std::printf("tracks:         %llu\n", static_cast<unsigned long long>(totals.tracks));
    std::printf("hours:          %s\n", hoursText(totals.seconds).c_str());
    std::printf("postings:       %llu (%.0f per hour)\n", static_cast<unsigned long long>(counts.postings),
                perHour(static_cast<double>(counts.postings)));
    std::printf("hashes:         %llu\n", static_cast<unsigned long long>(counts.hashes));
    // A megabyte is 10^6 bytes here: 3000000 bytes over 1.5 hours print as 2.00 MB per hour.
    std::printf("index bytes:    %llu (%.2f MB per hour)\n", static_cast<unsigned long long>(counts.bytes),
                perHour(static_cast<double>(counts.bytes)) / 1e6);
    // The line is left out when the store reports no file size, so a script reading this output
    // can't count on it.
    if (counts.fileBytes > 0)
        std::printf("index file:     %llu bytes (%.2f MB per hour)\n",
                    static_cast<unsigned long long>(counts.fileBytes),
                    perHour(static_cast<double>(counts.fileBytes)) / 1e6);
    std::printf("catalogue:      %llu bytes, %llu covers\n",
                static_cast<unsigned long long>(index->catalogue().fileBytes()),
                static_cast<unsigned long long>(totals.covers));
    return EXIT_OK;
}

} // namespace

const Command STATS_COMMAND = {
    "stats",
    "stats",
    "print tracks, hours, postings and index bytes per hour",
    "Usage: harklet-server stats [OPTION]...\n"
    "Print what the index holds: tracks, hours of audio, postings, hashes, the index's\n"
    "bytes in use and on disk per hour of audio, the catalogue's size and covers.\n"
    "\n" HARKLET_STORE_OPTIONS_USAGE "\n"
    "Exit code 0, or 1 when the index cannot be opened, 2 for a bad command line.\n",
    {"--store", "--catalogue"},
    runStats,
};

} // namespace harklet::server::cli
