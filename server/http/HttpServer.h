// An event-driven HTTP/1.1 server: one network thread reads and writes every
// connection, and hands each whole request to a handler that answers later,
// from any thread. Every connection is bounded in time (a deadline for a
// request's headers, one for its body, one for idling between requests) and
// in memory (header bytes and fields, body bytes, chunked or not), and the
// number of connections is bounded overall and per client address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harklet::server {

struct HttpLimits {
    // Open connections at once; 0: what the open-files limit allows, at most 8192.
    size_t maxConnections = 0;
    // Open connections from one client address.
    size_t perAddress = 64;
    size_t headerBytes = 16 * 1024; // request line and headers together
    size_t headerFields = 100;
    size_t bodyBytes = 256 * 1024;
    // From a request's first byte to the end of its headers.
    std::chrono::milliseconds headerDeadline{10'000};
    // From the end of the headers to the end of the body.
    std::chrono::milliseconds bodyDeadline{20'000};
    // A kept connection with no request begun.
    std::chrono::milliseconds idle{5'000};
    // Writing one answer (a whole audio file to a slow reader included).
    std::chrono::milliseconds writeDeadline{300'000};
};

struct HttpRequest {
    std::string method;
    std::string path; // percent-decoded, without the query
    std::string query;
    std::string remoteAddress;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case); empty when absent.
    std::string header(std::string_view name) const;
    // A query parameter, percent-decoded; empty when absent.
    std::string param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A stretch of an open file sent instead of `body`; the file descriptor
    // is the response's own and is closed once sent.
    std::shared_ptr<int> file;
    uint64_t fileOffset = 0;
    uint64_t fileLength = 0;
    // Opaque text the logger receives back (the handler's own log fields).
    std::string note;
};

class HttpServer {
public:
    using Reply = std::function<void(HttpResponse)>;
    // Called on the network thread; must call the reply exactly once, from any thread, and must not block.
    // A reply holds its connection: every copy must be gone before the server is destroyed.
    using Handler = std::function<void(HttpRequest&&, Reply)>;
    // A request the server refuses itself (400, 408, 413, 431): its answer.
    using ErrorPage = std::function<HttpResponse(int status)>;
    // After each answer is written (or failed to be).
    using Logger = std::function<void(const HttpRequest&, const HttpResponse&, double ms)>;

    HttpServer(HttpLimits limits, Handler handler, ErrorPage errorPage, Logger logger);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (no port sharing: a port in use is refused); false with a one-line reason.
    bool bind(const std::string& host, uint16_t port, std::string& error);
    uint16_t port() const;
    const HttpLimits& limits() const;

    // Serves until stop(), which any thread may call.
    void run();
    void stop();

    // Takes an open file descriptor for an HttpResponse: closed when the last owner goes.
    static std::shared_ptr<int> ownFile(int fd);

    struct Impl; // the connections' side, in HttpServer.cpp only

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace harklet::server
