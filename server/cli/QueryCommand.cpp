// harklet-server query: identifies one sound file or saved client upload
// against the index and prints the answer. Exit code 0 for a match, 1 for
// none, 2 when the file or the index cannot be read.
#include "server/cli/Options.h"

#include "server/audio/Decoder.h"
#include "server/upload/UploadParser.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace harklet::server::cli {
namespace {

constexpr int EXIT_NO_MATCH = 1;
constexpr int EXIT_QUERY_ERROR = 2;

std::string formatMs(int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%06.3f", static_cast<long long>(ms / 60000), (ms % 60000) / 1000.0);
    return text;
}

int identify(const Arguments& a)
{
    if (a.positional.size() != 1) {
        say("query: name one sound file or saved upload");
        return EXIT_USAGE;
    }
    const std::string& file = a.positional[0];
    std::vector<float> samples;
    std::error_code ec;
    uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        say(file + ": " + ec.message());
        return EXIT_QUERY_ERROR;
    }
    // A saved client upload (or a short WAV) is read as the server reads an
    // upload; anything else through the decoder.
    if (size <= MAX_UPLOAD_BYTES) {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        UploadResult upload = parseUpload(bytes);
        if (upload.ok())
            samples = std::move(upload.samples);
    }
    if (samples.empty()) {
        DecodeResult decoded = Decoder::decodeFile(file);
        if (!decoded.ok()) {
            say(file + ": " + decoded.error);
            return EXIT_QUERY_ERROR;
        }
        samples = std::move(decoded.samples);
    }
    auto index = openIndex(location(a), StoreAccess::READ_ONLY);
    if (!index)
        return EXIT_QUERY_ERROR;
    // One query reads a few thousand pages of the index: copied, they cost
    // a few milliseconds and leave this process's memory its own.
    index->store().setReads(StoreReads::COPIED);
    MatchDetail detail = index->matcher().matchDetailed(samples);
    if (!detail.accepted || !detail.best) {
        std::printf("no match");
        if (detail.best)
            std::printf(" (best score %u, track %u)", detail.best->score, detail.best->track);
        std::printf("\n");
        return EXIT_NO_MATCH;
    }
    auto track = index->catalogue().track(detail.best->track);
    if (!track) {
        std::printf("no match (track %u is no longer in the catalogue)\n", detail.best->track);
        return EXIT_NO_MATCH;
    }
    std::printf("%s\n", track->info.title.c_str());
    std::printf("  artist:  %s\n", track->info.artist.c_str());
    std::printf("  album:   %s\n", track->info.album.c_str());
    std::printf("  file:    %s\n", track->info.path.c_str());
    std::printf("  track %u, score %u", track->id, detail.best->score);
    if (detail.runnerUp)
        std::printf(" (runner-up %u)", detail.runnerUp->score);
    std::printf(", at %s, speed %.2f\n", formatMs(detail.best->offsetMs).c_str(), detail.best->speed);
    return EXIT_OK;
}

// A store that fails while matching (a cluster node gone) is an error too,
// never a "no match".
int runQuery(const Arguments& a)
{
    try {
        return identify(a);
    } catch (const std::exception& e) {
        say(std::string("query: ") + e.what());
        return EXIT_QUERY_ERROR;
    }
}

} // namespace

const Command QUERY_COMMAND = {
    "query",
    "query FILE",
    "identify a sound file or a saved client upload",
    "Usage: harklet-server query [OPTION]... FILE\n"
    "Identify FILE, a sound file or a saved client upload, against the index and print\n"
    "the answer: title, artist, album, file, track, score and offset.\n"
    "\n" HARKLET_STORE_OPTIONS_USAGE "\n"
    "Exit code 0 for a match, 1 for no match, 2 for an error (a file or an index that\n"
    "cannot be read, a bad command line).\n",
    {"--store", "--catalogue"},
    runQuery,
};

} // namespace harklet::server::cli
