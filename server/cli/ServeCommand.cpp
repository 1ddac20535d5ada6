// harklet-server serve: answers identification requests over HTTP until a
// signal (SIGINT, SIGTERM, SIGHUP) stops it; one line per request on
// standard output.
#include "server/cli/Options.h"

#include "server/fingerprint/FingerprintParams.h"
#include "server/http/IdService.h"
#include "server/http/MemoryRelease.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace harklet::server::cli {
namespace {

// Turns the command line into service options, refusing bad values before a socket or thread
// exists, and then runs the HTTP service on the calling thread. A second thread waits for the stop
// signals and asks the service to stop, so no work is done inside a signal handler. The order of
// the steps matters: signals are blocked before other threads start, the address is bound before
// it is announced, and the watcher is joined before the objects it refers to go away. The two
// threads share the service and one atomic flag, which says that the service has returned.
bool splitListen(const std::string& text, std::string& host, uint16_t& port)
{
    // The last colon separates the port, so a bracketed IPv6 host keeps its own colons:
    // "[::1]:8642" gives host "::1" and port 8642.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string portText = text.substr(colon + 1);
    // With digits only and at most five of them, std::stoul below can neither throw nor overflow;
    // "70000" still passes here and is refused by the range check.
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = std::stoul(portText);
    if (value > 65535)
        return false;
    // The port is written only on success, while the host may already have changed when false is
    // returned, so a caller must not use either after a failure.
    port = static_cast<uint16_t>(value);
    return true;
}

bool validPublicUrl(const std::string& url)
{
    // A search with rfind from position 0 can match only at the start, which makes this a prefix
    // test.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return false;
    if (url.size() > 200)
        return false;
    // Leaves printable ASCII without spaces, quotes or angle brackets; a host name with accented
    // letters must come in its ASCII form. In a URL, '?' and '#' would begin a query or a
    // fragment.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '"' || c == '?' || c == '#')
            return false;
    return true;
}

int runServe(const Arguments& a)
{
    ServiceOptions options;
    std::string listen = option(a, "--listen", "127.0.0.1:" + std::to_string(DEFAULT_PORT));
    if (!splitListen(listen, options.host, options.port)) {
        say("--listen wants HOST:PORT (e.g. 127.0.0.1:8642), not " + listen);
        return EXIT_USAGE;
    }
    // A 0 is allowed for threads and connections and stands for the default described in the usage
    // text; the limit per address has to be at least 1.
    auto threads = count(option(a, "--threads", "0"), 0, 256);
    auto connections = count(option(a, "--max-connections", "0"), 0, 1000000);
    auto perAddress = count(option(a, "--per-address", "64"), 1, 1000000);
    // Only the first bad value is reported, in the order tested. The defaults are within range, so
    // a failure means the option was given and its text can be quoted.
    if (!threads || !connections || !perAddress) {
        say(!threads       ? "--threads wants a number of threads up to 256, not " + option(a, "--threads")
            : !connections ? "--max-connections wants a number, not " + option(a, "--max-connections")
                           : "--per-address wants a number from 1, not " + option(a, "--per-address"));
        return EXIT_USAGE;
    }
    options.threads = static_cast<unsigned>(*threads);
    options.limits.maxConnections = *connections;
    options.limits.perAddress = *perAddress;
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
    // A new thread inherits the mask of the one that creates it, so this must come before the
    // service and the watcher are made. A thread with these signals unblocked could take one by
    // its default action, which ends the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Two malloc arenas for all threads, not one per thread: memory freed by
    // one match is reused by the next on any thread.
    limitAllocatorArenas(2);
    // Declared before the service, and so destroyed after it: the log callback holds a reference
    // to this mutex.
    std::mutex logMutex;
    // The lock covers both the write and the flush, so lines logged by different threads come out
    // whole, and each can be read as soon as it is logged.
    IdService service(options, location(a), FingerprintParams{}, [&logMutex](const std::string& line) {
        std::lock_guard lock(logMutex);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    });
    std::string error;
    if (!service.bind(error)) {
        say(error);
        return EXIT_FAILURE_RUN;
    }
    // The port is asked of the service because options.port is still 0 when any free port was
    // requested.
    say("serving on " + options.host + ":" + std::to_string(service.port()) + " (links as " + service.publicUrl() +
        "); " + service.describeIndex());
    // The host is compared without brackets, as splitListen has removed them; the prefix "127."
    // takes in the whole IPv4 loopback range, not just 127.0.0.1.
    bool loopback = options.host == "localhost" || options.host == "::1" || options.host.rfind("127.", 0) == 0;
    if (!loopback && options.publicUrl.empty())
        say("listening beyond this machine: give --public-url so that the links in replies reach it");

    std::atomic<bool> ended{false};
    std::thread watcher([&] {
        int signal = 0;
        // A stop signal that arrived since the mask was set is still pending, so it is taken here
        // even if it came before this thread started.
        sigwait(&stopSignals, &signal);
        // A stop that comes before run() listens is lost (a signal sent right
        // after the line above, on a loaded machine), so it is repeated until
        // run() has returned.
        while (!ended) {
            service.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    service.run();
    // Set before the wake-up below: a watcher still in sigwait then finds the flag true and leaves
    // without calling stop(), and one already in its loop ends within a round.
    ended = true;
    // run() also returns when the listening socket fails: wake the watcher.
    pthread_kill(watcher.native_handle(), SIGTERM);
    // The thread uses the service, the flag and the signal set by reference, so it has to end
    // before this function returns.
    watcher.join();
    say("stopped");
    return EXIT_OK;
}

} // namespace

// The usage text spells out defaults that runServe sets separately, such as port 8642 and 64
// connections per address, so both places change together. A new option needs its name in the list
// at the end as well.
const Command SERVE_COMMAND = {
    "serve",
    "serve",
    "answer identification requests over HTTP",
    "Usage: harklet-server serve [OPTION]...\n"
    "Answer identification requests over HTTP until SIGINT, SIGTERM or SIGHUP; one line\n"
    "per request on standard output. Without an index it starts all the same and picks\n"
    "the index up within a few seconds of its making.\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8642; port 0: any free one)\n"
    "  --public-url URL    address clients reach this server by, used in the links it\n"
    "                      hands out (default http://HOST:PORT)\n"
    "  --threads N         match threads, and as many for files and pages (default: one\n"
    "                      per CPU this process may run on); each keeps a few MB\n"
    "  --max-connections N open connections at once (default: what the open-files limit\n"
    "                      allows, at most 8192); the longest idle one makes room\n"
    "  --per-address N     open connections from one client address (default 64)\n" HARKLET_STORE_OPTIONS_USAGE "\n"
    "Exit code 0 when stopped by a signal, 1 when the address cannot be used,\n"
    "2 for a bad command line.\n",
    {"--store", "--catalogue", "--listen", "--public-url", "--threads", "--max-connections", "--per-address"},
    runServe,
};

} // namespace harklet::server::cli
