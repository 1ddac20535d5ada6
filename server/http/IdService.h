// The identification service over HTTP: POST /servlet/TarvikId (the client's
// upload, matched against the index, answered in the client's reply format),
// the album art, and the pages and files behind the reply's links. Only
// numeric track ids from a request ever select a file. One log line per
// request: time, peer, method, path, owner, result, track, score, ms.
#pragma once

#include "server/fingerprint/FingerprintParams.h"
#include "server/http/MatchPool.h"
#include "server/index/IndexFolder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace harklet::server {

inline constexpr const char* ID_PATH = "/servlet/TarvikId";
constexpr uint16_t DEFAULT_PORT = 8642;

struct ServiceOptions {
    std::string host = "127.0.0.1";
    uint16_t port = DEFAULT_PORT; // 0: any free port (tests)
    // Where clients reach this server, for the addresses in replies; empty:
    // http://HOST:PORT as bound.
    std::string publicUrl;
    // Connection threads (each kept connection holds one); 0: 4 per core, at least 32.
    unsigned threads = 0;
    // Threads that match (0: one per core), whatever the number of
    // connections; uploads beyond that wait, and past `maxWaiting` waiting
    // ones the answer is 503.
    unsigned matchSlots = 0;
    unsigned maxWaiting = 64;
    std::chrono::seconds ioTimeout{10};
    std::chrono::seconds keepAlive{5};
};

class IdService {
public:
    using LogSink = std::function<void(const std::string& line)>;

    IdService(ServiceOptions options, IndexLocation index, FingerprintParams params, LogSink log);
    ~IdService();
    IdService(const IdService&) = delete;
    IdService& operator=(const IdService&) = delete;

    // Binds the listening socket; false with a one-line reason.
    bool bind(std::string& error);
    uint16_t port() const { return port_; }
    const std::string& publicUrl() const { return publicUrl_; }

    // Serves until stop() (from any thread or a signal-watching thread).
    void run();
    void stop();

    // One line on the index: "N tracks, H hours from PLACE" or how to add music.
    std::string describeIndex();

private:

    // The index, opened on first need; an index that appears later (a first
    // `index` run beside a running server) is found within a few seconds.
    std::shared_ptr<IndexFolder> index();

    void routes();
    // The track a route's numeric id names; none, with the status set to 404,
    // when there is no such track.
    std::optional<Track> findTrack(const httplib::Request& req, httplib::Response& res);
    void identify(const httplib::Request& req, httplib::Response& res);
    void albumArt(const httplib::Request& req, httplib::Response& res);
    void wallpaper(const httplib::Request& req, httplib::Response& res);
    void fullSongPage(const httplib::Request& req, httplib::Response& res);
    void audioFile(const httplib::Request& req, httplib::Response& res);
    void recommendPage(const httplib::Request& req, httplib::Response& res);
    void ringtone(const httplib::Request& req, httplib::Response& res);
    void statusPage(const httplib::Request& req, httplib::Response& res);
    void writeLog(const httplib::Request& req, const httplib::Response& res);

    ServiceOptions options_;
    IndexLocation location_;
    FingerprintParams params_;
    LogSink log_;
    std::unique_ptr<httplib::Server> http_;
    uint16_t port_ = 0;
    std::string publicUrl_;

    std::mutex indexMutex_;
    std::shared_ptr<IndexFolder> index_;
    std::chrono::steady_clock::time_point lastAttempt_{};
    std::string lastIndexError_;

    std::unique_ptr<MatchPool> matchPool_;
};

} // namespace harklet::server
