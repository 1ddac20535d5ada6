// A raw HTTP server on 127.0.0.1 for the network tests. It records the exact
// bytes of each request head it reads and answers with whatever bytes the test
// gives it, so it can also answer badly: never, half, or not at all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harklet::test {

struct ReceivedRequest {
    std::string head; // request line and header lines, up to the empty line
    size_t bodySize = 0;
};

class LoopbackServer {
public:
    // What a connection does after it has written the reply.
    enum class After { KEEP_ALIVE, CLOSE, HOLD };

    struct Script {
        std::string reply; // written after each request; empty writes nothing
        After after = After::KEEP_ALIVE;
        bool readRequests = true; // false: accept and never read
    };

    explicit LoopbackServer(Script script);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& target) const;

    int connections() const;
    std::vector<ReceivedRequest> requests() const;
    // Waits in real time until this many request heads have been read.
    bool waitForRequests(size_t count, int milliseconds = 60000) const;

    // "HTTP/1.1 <status>" with a Content-Length and the body.
    static std::string reply(int status, const std::string& body);

private:
    void acceptLoop();
    void serve(int socket);
    bool readSome(int socket, std::string& buffer);

    Script script_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    int connections_ = 0;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort();

// A listening socket whose accept queue is full, so that a further connect
// waits for an answer that does not come.
class FullBacklog {
public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
};

} // namespace harklet::test
