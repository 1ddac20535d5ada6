// The identification service over HTTP: POST /servlet/TarvikId (the client's
// upload, matched against the index, answered in the client's reply format),
// the album art, and the pages and files behind the reply's links. Only
// numeric track ids from a request ever select a file. One log line per
// request: time, peer, method, path, owner, result, track, score, ms.
#pragma once

#include "server/fingerprint/FingerprintParams.h"
#include "server/http/HttpServer.h"
#include "server/http/MatchPool.h"
#include "server/index/IndexFolder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace harklet::server {

inline constexpr const char* ID_PATH = "/servlet/TarvikId";
constexpr uint16_t DEFAULT_PORT = 8642;

struct ServiceOptions {
    std::string host = "127.0.0.1";
    uint16_t port = DEFAULT_PORT; // 0: any free port (tests)
    // Where clients reach this server, for the addresses in replies; empty:
    // http://HOST:PORT as bound.
    std::string publicUrl;
    // Threads that match uploads, and as many again that read files and
    // make pages, wallpapers and ringtones (0: one per CPU this process may
    // run on). Each match thread keeps several MB of working memory for its
    // life, so this bounds memory too. The network has one thread of its
    // own, whatever the number of connections. Past `maxWaiting` waiting
    // jobs the answer is 503.
    unsigned threads = 0;
    unsigned maxWaiting = 64;
    HttpLimits limits;
};

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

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

    // On the network thread: picks the route and queues its work.
    void dispatch(HttpRequest&& req, HttpServer::Reply reply);
    HttpResponse errorPage(int status);
    // The track a route's numeric id names; none, with the status set to 404,
    // when there is no such track.
    std::optional<Track> findTrack(std::optional<uint32_t> id, HttpResponse& res);
    void identify(const HttpRequest& req, HttpResponse& res);
    void albumArt(std::optional<uint32_t> id, HttpResponse& res);
    void wallpaper(std::optional<uint32_t> id, HttpResponse& res);
    void fullSongPage(std::optional<uint32_t> id, HttpResponse& res);
    void audioFile(std::optional<uint32_t> id, const HttpRequest& req, HttpResponse& res);
    void recommendPage(std::optional<uint32_t> id, HttpResponse& res);
    void ringtone(std::optional<uint32_t> id, int64_t fromMs, HttpResponse& res);
    void statusPage(HttpResponse& res);
    void writeLog(const HttpRequest& req, const HttpResponse& res, double ms);
    // The wallpaper of a track, made once and kept among the last few asked for.
    std::string cachedWallpaper(const Track& track);

    ServiceOptions options_;
    IndexLocation location_;
    FingerprintParams params_;
    LogSink log_;
    std::unique_ptr<HttpServer> http_;
    uint16_t port_ = 0;
    std::string publicUrl_;

    std::mutex indexMutex_;
    std::shared_ptr<IndexFolder> index_;
    std::chrono::steady_clock::time_point lastAttempt_{};
    std::string lastIndexError_;

    std::mutex wallpaperMutex_;
    struct Wallpaper {
        uint32_t track;
        int64_t size, mtime; // of the track's file when it was made
        std::string jpeg;
    };
    std::list<Wallpaper> wallpapers_; // most recent first

    // Declared last: destroyed first, finishing the jobs they hold while
    // everything those use is still there.
    std::unique_ptr<MatchPool> matchPool_;
    std::unique_ptr<MatchPool> workPool_;
};

} // namespace harklet::server
