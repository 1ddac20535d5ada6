// harklet-server: the identification server's command line. Each subcommand
// reads its options, opens the index through IndexFolder and hands over to
// the layer that does the work; messages are one line each on standard error,
// the answers of query and stats go to standard output.
#include "server/audio/Decoder.h"
#include "server/fingerprint/FingerprintParams.h"
#include "server/http/IdService.h"
#include "server/http/MemoryRelease.h"
#include "server/ingest/IndexFolder.h"
#include "server/ingest/Indexer.h"
#include "server/store/StoreCopy.h"
#include "server/upload/UploadParser.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace harklet::server;

namespace {

// Turns a command line into one run of a subcommand and an exit code. main() answers --help and
// --version itself, then parse() splits the rest into command, options and positional arguments,
// checking option names against the command's table. The run functions check the option values,
// open what they need and report problems through say(). Exit code 2 stands for bad usage or an
// unreadable query file, and 1 for a run that failed or a query without a match. Exceptions that a
// run function lets through end in main() as one line and exit code 1.
constexpr int EXIT_NO_MATCH = 1;
// The same value as for no match: a query whose index cannot be opened also ends with 1, but
// prints no answer on standard output.
constexpr int EXIT_FAILURE_RUN = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE = R"(Usage: harklet-server COMMAND [OPTION]... [ARGUMENT]...

Commands:
  index DIR...        add the music files below DIR (WAV, FLAC, Ogg, Opus, MP3) to the
                      index; unchanged files are skipped, files that are gone dropped
      --jobs N        analysis threads (default: one per core)
      --progress WHEN auto (a bar on a terminal), always or never
      --batch N       tracks written to the index at a time (default 64)
  serve               answer identification requests over HTTP
      --listen HOST:PORT   address to listen on (default 127.0.0.1:8642; port 0: any free one)
      --public-url URL     address clients reach this server by, used in the links it
                           hands out (default http://HOST:PORT)
      --threads N          match threads, and as many for files and pages (default: one
                           per CPU this process may run on); each keeps a few MB
      --max-connections N  open connections at once (default: what the open-files limit
                           allows, at most 8192); the longest idle one makes room
      --per-address N      open connections from one client address (default 64)
  query FILE          identify a sound file or a saved client upload; prints the answer,
                      exit code 0 for a match, 1 for none
  stats               print tracks, hours, postings and index bytes per hour
  copy                copy the posting lists from one store to another (an index folder
                      into a Redis Cluster, or back), then check the copy by its counts
                      and a sample of lists; the catalogue file stays where it is
      --from DIR|redis://...   the store to copy
      --to DIR|redis://...     an empty store to copy into

Options of every command:
  --store DIR|redis://HOST:PORT[,HOST:PORT...]
                      the index (default $XDG_DATA_HOME/harklet-server)
  --catalogue FILE    the track catalogue (default catalogue.sqlite in the index
                      folder, or in the default folder for a Redis store)
  --help, --version
)";

void say(const std::string& line) { std::fprintf(stderr, "harklet-server: %s\n", line.c_str()); }

// Options are keyed by their name with the leading dashes, and values stay unchecked text until a
// run function reads them.
struct Arguments {
    std::string command;
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

// Options each command takes; every one of them has a value.
const std::map<std::string, std::vector<std::string>> COMMAND_OPTIONS = {
    {"index", {"--store", "--catalogue", "--jobs", "--progress", "--batch"}},
    {"serve", {"--store", "--catalogue", "--listen", "--public-url", "--threads", "--max-connections",
               "--per-address"}},
    {"query", {"--store", "--catalogue"}},
    {"stats", {"--store", "--catalogue"}},
    {"copy", {"--from", "--to"}},
};

// Returns none and fills `error` on the first problem. Only option names are checked here; ranges
// and the number of positional arguments are left to the run functions.
std::optional<Arguments> parse(int argc, char** argv, std::string& error)
{
    Arguments a;
    if (argc < 2) {
        error = "no command given (index, serve, query, stats or copy; see --help)";
        return std::nullopt;
    }
    a.command = argv[1];
    auto known = COMMAND_OPTIONS.find(a.command);
    if (known == COMMAND_OPTIONS.end()) {
        error = "unknown command " + a.command + " (index, serve, query, stats or copy; see --help)";
        return std::nullopt;
    }
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            // Everything after a bare -- is positional, so a folder whose name starts with dashes
            // can still be given.
            for (++i; i < argc; ++i)
                a.positional.emplace_back(argv[i]);
            break;
        }
        // Only two dashes make an option; an argument such as -x counts as positional.
        if (arg.rfind("--", 0) != 0) {
            a.positional.push_back(arg);
            continue;
        }
        std::string value;
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) {
            // The next argument is taken as the value whatever it looks like, and the loop index
            // moves past it so that it is not read again.
            value = argv[++i];
        } else {
            error = arg + " needs a value";
            return std::nullopt;
        }
        const auto& allowed = known->second;
        if (std::find(allowed.begin(), allowed.end(), arg) == allowed.end()) {
            error = "unknown option " + arg + " for " + a.command;
            return std::nullopt;
        }
        // An option given twice keeps its last value.
        a.options[arg] = value;
    }
    return a;
}

// The fallback stands in only for an option that was not given. One given with an empty value, as
// in --jobs=, comes back empty, and count() then refuses it.
std::string option(const Arguments& a, const std::string& name, const std::string& fallback = "")
{
    auto it = a.options.find(name);
    return it == a.options.end() ? fallback : it->second;
}

// Options that were not given are passed as empty strings, which leaves the defaults to resolve().
IndexLocation location(const Arguments& a)
{
    return IndexLocation::resolve(option(a, "--store"), option(a, "--catalogue"));
}

std::string hoursText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds / 3600.0);
    return text;
}

// Opens the index, or says why not in one line.
std::unique_ptr<IndexFolder> openIndex(const IndexLocation& where, StoreAccess access)
{
    try {
        // The indexer, the service and the stores opened for copying are given the same default
        // parameters. An index opened with other parameters than it was built with is reported
        // below as a mismatch.
        return std::make_unique<IndexFolder>(where, FingerprintParams{}, access);
    } catch (const StoreError& e) {
        // The suggested command names the store only when it is not the default folder, so that it
        // can be pasted as it stands.
        if (e.kind() == StoreErrorKind::Missing)
            say("no index at " + where.store + " yet: add music with `harklet-server index" +
                (where.store == IndexLocation::defaultFolder() ? "" : " --store " + where.store) + " DIR...`");
        else if (e.kind() == StoreErrorKind::ParamsMismatch)
            say(std::string(e.what()) + " (index the music again into a new --store folder)");
        else
            say(e.what());
    } catch (const std::exception& e) {
        say(e.what());
    }
    // The reason has been printed by now, so callers only turn null into an exit code.
    return nullptr;
}

// A whole decimal number within [least, most], or none.
std::optional<size_t> count(const std::string& text, size_t least, size_t most)
{
    // Nine digits at most keep std::stoul from overflowing even where unsigned long has 32 bits.
    // Signs, spaces and fractions are refused by the digit check, so "-1" and "8 " give none.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    size_t n = std::stoul(text);
    if (n < least || n > most)
        return std::nullopt;
    return n;
}

// All option values are checked before the index is opened, so a mistyped one ends the run with
// the index untouched.
int runIndex(const Arguments& a)
{
    if (a.positional.empty()) {
        say("index: name at least one folder of music");
        return EXIT_USAGE;
    }
    IndexerOptions options;
    // Zero is allowed and is also the default: it leaves the number of threads to the indexer.
    auto jobs = count(option(a, "--jobs", "0"), 0, 1024);
    auto batch = count(option(a, "--batch", "64"), 1, 100000);
    if (!jobs || !batch) {
        // The defaults pass both checks, so a refused value was typed by the user. That is why the
        // message can read the option without a fallback.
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
    auto index = openIndex(location(a), StoreAccess::ReadWrite);
    if (!index)
        return EXIT_FAILURE_RUN;
    try {
        IndexerReport report = Indexer(*index, FingerprintParams{}, options).run(a.positional);
        std::fprintf(stderr, "harklet-server: %s\n", report.summary().c_str());
        // The run itself succeeded, but a scan without a single music file still ends with exit
        // code 1, after the summary.
        if (report.found == 0) {
            say("no music files (WAV, FLAC, Ogg, Opus, MP3) found there");
            return EXIT_FAILURE_RUN;
        }
        return 0;
    } catch (const std::exception& e) {
        // What the indexer wrote before the exception stays usable, so the command can simply be
        // run again.
        say("indexing stopped: " + std::string(e.what()) + " (what was indexed before is kept)");
        return EXIT_FAILURE_RUN;
    }
}

// Fills `port` only on success, but `host` may already be changed when it returns false, so
// callers must not use it then.
bool splitListen(const std::string& text, std::string& host, uint16_t& port)
{
    // The last colon is the separator because an IPv6 host has colons of its own: [::1]:8642
    // splits into [::1] and 8642.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    // The brackets only set an IPv6 address apart from the port. They are dropped here, and the
    // loopback test in runServe() relies on the bare ::1.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string portText = text.substr(colon + 1);
    // Five digits at most keep std::stoul in range; a value such as 70000 passes here and is
    // stopped by the check against 65535. Port 0 is accepted and asks for any free port.
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = std::stoul(portText);
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Accepts printable ASCII without spaces, angle brackets, double quotes, a query or a fragment. A
// host or path with other characters has to be given in its encoded form.
bool validPublicUrl(const std::string& url)
{
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return false;
    if (url.size() > 200)
        return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '"' || c == '?' || c == '#')
            return false;
    return true;
}

// The order matters: signals are blocked before the service is built, the socket is bound before
// the address is announced, and the watcher starts before run() blocks this thread.
int runServe(const Arguments& a)
{
    ServiceOptions options;
    std::string listen = option(a, "--listen", "127.0.0.1:" + std::to_string(DEFAULT_PORT));
    if (!splitListen(listen, options.host, options.port)) {
        say("--listen wants HOST:PORT (e.g. 127.0.0.1:8642), not " + listen);
        return EXIT_USAGE;
    }
    // Zero, the default for threads and connections, leaves the number to the service. The limit
    // per address has no such meaning and starts at 1.
    auto threads = count(option(a, "--threads", "0"), 0, 256);
    auto connections = count(option(a, "--max-connections", "0"), 0, 1000000);
    auto perAddress = count(option(a, "--per-address", "64"), 1, 1000000);
    if (!threads || !connections || !perAddress) {
        say(!threads       ? "--threads wants a number of threads up to 256, not " + option(a, "--threads")
            : !connections ? "--max-connections wants a number, not " + option(a, "--max-connections")
                           : "--per-address wants a number from 1, not " + option(a, "--per-address"));
        return EXIT_USAGE;
    }
    options.threads = static_cast<unsigned>(*threads);
    options.limits.maxConnections = *connections;
    options.limits.perAddress = *perAddress;
    // Left empty when not given; the address actually used for links is asked back from the
    // service after binding.
    options.publicUrl = option(a, "--public-url");
    if (!options.publicUrl.empty() && !validPublicUrl(options.publicUrl)) {
        say("--public-url wants an http:// or https:// address of at most 200 characters without a query, not " +
            options.publicUrl);
        return EXIT_USAGE;
    }

    // Signals are taken by one thread that stops the service; every other
    // thread, the service's included, has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // New threads inherit the mask of the thread that starts them, so this must come before the
    // service and the watcher exist. A thread started earlier could still take SIGTERM with its
    // default action and end the process without a clean stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed then fails with an error in that call instead
    // of ending the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    // Two malloc arenas for all threads, not one per thread: memory freed by
    // one match is reused by the next on any thread.
    limitAllocatorArenas(2);
    // Declared before the service so that it is destroyed after it; the log callback holds a
    // reference to it.
    std::mutex logMutex;
    IdService service(options, location(a), FingerprintParams{}, [&logMutex](const std::string& line) {
        // The lock keeps lines from different threads whole and in step with their flush, which
        // makes each line appear at once even when standard output is a pipe or file.
        std::lock_guard lock(logMutex);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    });
    std::string error;
    if (!service.bind(error)) {
        say(error);
        return EXIT_FAILURE_RUN;
    }
    // With port 0 the real port is known only after bind(), so it is read from the service and not
    // from the options.
    say("serving on " + options.host + ":" + std::to_string(service.port()) + " (links as " + service.publicUrl() +
        "); " + service.describeIndex());
    // A test of the text alone, without a name lookup: localhost, ::1 and addresses starting with
    // 127. count as this machine. With another host and no public URL the service still starts,
    // with a hint.
    bool loopback = options.host == "localhost" || options.host == "::1" || options.host.rfind("127.", 0) == 0;
    if (!loopback && options.publicUrl.empty())
        say("listening beyond this machine: give --public-url so that the links in replies reach it");

    std::thread watcher([&] {
        int signal = 0;
        // Takes one of the blocked signals synchronously, so stop() runs as ordinary code and not
        // inside a signal handler, where locks and allocation are not allowed.
        sigwait(&stopSignals, &signal);
        service.stop();
    });
    // Blocks the main thread until the watcher calls stop() or the listening socket fails.
    service.run();
    // run() also returns when the listening socket fails: wake the watcher.
    pthread_kill(watcher.native_handle(), SIGTERM);
    // The watcher uses the service and the signal set by reference, so it must end before they go
    // out of scope. Destroying a std::thread that was not joined would also terminate the process.
    watcher.join();
    say("stopped");
    return 0;
}

// Whole minutes, then seconds padded to two digits and three decimals: 83450 ms gives 1 minute and
// 23450 ms, printed as 1:23.450, and 5200 ms gives 0:05.200.
std::string formatMs(int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%06.3f", static_cast<long long>(ms / 60000), (ms % 60000) / 1000.0);
    return text;
}

// The file is read and decoded before the index is opened, so an unreadable file is reported even
// when there is no index yet.
int runQuery(const Arguments& a)
{
    if (a.positional.size() != 1) {
        say("query: name one sound file or saved upload");
        return EXIT_USAGE;
    }
    const std::string& file = a.positional[0];
    std::vector<float> samples;
    std::error_code ec;
    // The error code form does not throw; a missing file ends here with the system's own message.
    uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        say(file + ": " + ec.message());
        return EXIT_USAGE;
    }
    // A saved client upload (or a short WAV) is read as the server reads an
    // upload; anything else through the decoder.
    if (size <= MAX_UPLOAD_BYTES) {
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. The whole file is held in memory, which the size check above keeps
        // within the upload limit.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        UploadResult upload = parseUpload(bytes);
        if (upload.ok())
            samples = std::move(upload.samples);
    }
    // Empty covers three cases: the file was too large for an upload, the parser refused it, or it
    // held no samples. All of them fall back to the decoder.
    if (samples.empty()) {
        DecodeResult decoded = Decoder::decodeFile(file);
        if (!decoded.ok()) {
            say(file + ": " + decoded.error);
            return EXIT_USAGE;
        }
        samples = std::move(decoded.samples);
    }
    auto index = openIndex(location(a), StoreAccess::ReadOnly);
    if (!index)
        return EXIT_FAILURE_RUN;
    MatchDetail detail = index->matcher().matchDetailed(samples);
    // A candidate that was not accepted is still shown with its score, but the exit code says no
    // match.
    if (!detail.accepted || !detail.best) {
        std::printf("no match");
        if (detail.best)
            std::printf(" (best score %u, track %u)", detail.best->score, detail.best->track);
        std::printf("\n");
        return EXIT_NO_MATCH;
    }
    // Postings and catalogue are read separately, so a matched track may have no row. Without this
    // check the lines below would read an empty optional.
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
    return 0;
}

// Figures come from two places: tracks, hours and covers from the catalogue, postings and sizes
// from the store.
int runStats(const Arguments& a)
{
    auto index = openIndex(location(a), StoreAccess::ReadOnly);
    if (!index)
        return EXIT_FAILURE_RUN;
    CatalogueTotals totals = index->catalogue().totals();
    StoreCounts counts = index->store().counts();
    std::error_code ec;
    // If the size cannot be read, `ec` is set and the catalogue line below prints 0 bytes instead
    // of the error value file_size() returns.
    uintmax_t catalogueBytes = fs::file_size(index->location().catalogue, ec);
    double hours = totals.seconds / 3600.0;
    // An index without any audio gives 0 here instead of a division by zero. For example,
    // 2,000,000 postings over 4 hours print as 500000 per hour.
    auto perHour = [&](double value) { return hours > 0 ? value / hours : 0.0; };
    std::printf("index:          %s\n", index->store().describe().c_str());
    std::printf("tracks:         %llu\n", static_cast<unsigned long long>(totals.tracks));
    std::printf("hours:          %s\n", hoursText(totals.seconds).c_str());
    std::printf("postings:       %llu (%.0f per hour)\n", static_cast<unsigned long long>(counts.postings),
                perHour(static_cast<double>(counts.postings)));
    std::printf("hashes:         %llu\n", static_cast<unsigned long long>(counts.hashes));
    // MB means 1,000,000 bytes here.
    std::printf("index bytes:    %llu (%.2f MB per hour)\n", static_cast<unsigned long long>(counts.bytes),
                perHour(static_cast<double>(counts.bytes)) / 1e6);
    // The line is left out for a store that reports no file size.
    if (counts.fileBytes > 0)
        std::printf("index file:     %llu bytes (%.2f MB per hour)\n",
                    static_cast<unsigned long long>(counts.fileBytes),
                    perHour(static_cast<double>(counts.fileBytes)) / 1e6);
    std::printf("catalogue:      %llu bytes, %llu covers\n",
                static_cast<unsigned long long>(ec ? 0 : catalogueBytes),
                static_cast<unsigned long long>(totals.covers));
    return 0;
}

// Opens the two stores directly and not through an IndexFolder, since the catalogue takes no part
// in a copy.
int runCopy(const Arguments& a)
{
    const std::string from = option(a, "--from");
    const std::string to = option(a, "--to");
    if (from.empty() || to.empty() || !a.positional.empty()) {
        say("copy: name the two stores, --from STORE --to STORE");
        return EXIT_USAGE;
    }
    try {
        // The source is opened first and read-only, so a wrong --from fails before the destination
        // is opened for writing.
        const auto source = openStore(from, FingerprintParams{}, StoreAccess::ReadOnly);
        const auto destination = openStore(to, FingerprintParams{}, StoreAccess::ReadWrite);
        const auto start = std::chrono::steady_clock::now();
        const CopyReport report = copyStore(*source, *destination);
        // Covers the check as well as the copying, since copyStore() does both before it returns.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The check comes after the writing, so on a mismatch the destination already holds the
        // copied data.
        if (!report.mismatch.empty()) {
            say("copy: the copy differs from its source: " + report.mismatch);
            return EXIT_FAILURE_RUN;
        }
        std::printf("copied %llu postings in %llu lists from %s to %s in %.1f s; counts agree, %llu sampled lists "
                    "identical\n",
                    static_cast<unsigned long long>(report.postings), static_cast<unsigned long long>(report.hashes),
                    source->describe().c_str(), destination->describe().c_str(), seconds,
                    static_cast<unsigned long long>(report.sampledLists));
        return 0;
    } catch (const StoreError& e) {
        // Only store errors get the copy prefix; other exceptions go on to main().
        say(std::string("copy: ") + e.what());
        return EXIT_FAILURE_RUN;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Runs before parse(), so --help works without a command and also after one, where parse()
    // would ask for its value. The arguments are searched from left to right, and the first of the
    // two options found decides.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("harklet-server %s\n", HARKLET_VERSION);
            return 0;
        }
    }
    std::string error;
    auto arguments = parse(argc, argv, error);
    if (!arguments) {
        say(error);
        return EXIT_USAGE;
    }
    // Catches what the run functions do not handle themselves, such as an exception while the
    // service is built or a catalogue is read.
    try {
        if (arguments->command == "index")
            return runIndex(*arguments);
        if (arguments->command == "serve")
            return runServe(*arguments);
        if (arguments->command == "query")
            return runQuery(*arguments);
        if (arguments->command == "copy")
            return runCopy(*arguments);
        // parse() lets only the five commands of the table through, so what remains here is stats.
        // A command added to the table needs its own branch above, or it would run stats.
        return runStats(*arguments);
    } catch (const std::exception& e) {
        say(e.what());
        return EXIT_FAILURE_RUN;
    }
}
