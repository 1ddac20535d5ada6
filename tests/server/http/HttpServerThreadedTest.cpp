// The HTTP layer under abuse, each attack made small: a server with small
// limits, raw sockets that drip, idle, pipeline, flood headers or send
// bodies past the cap, and a good client that must still be answered.
#include "server/http/HttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace harklet::server {
namespace {

using namespace std::chrono_literals;

// Generous: the suite runs on a loaded machine under sanitizers.
constexpr int WAIT_MS = 60'000;

// A raw client connection from a chosen loopback address.
class Connection {
public:
    Connection(uint16_t port, const char* from = "127.0.0.1")
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Everything until `count` answers have come in full, or the server closes.
    std::string read(size_t count = 1)
    {
        std::string in;
        for (;;) {
            if (answers(in) >= count)
                return in;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) <= 0)
                return in;
            char buffer[65536];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return in;
            in.append(buffer, static_cast<size_t>(n));
        }
    }

    // True when the server has closed the connection (within the wait).
    bool closedByServer()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0)
            return false;
        char buffer[4096];
        while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        return recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
    }

private:
    // Whole answers in `in`: each has a Content-Length.
    static size_t answers(const std::string& in)
    {
        size_t count = 0, at = 0;
        for (;;) {
            size_t end = in.find("\r\n\r\n", at);
            if (end == std::string::npos)
                return count;
            size_t length = 0;
            size_t field = in.find("Content-Length: ", at);
            if (field != std::string::npos && field < end)
                length = std::stoul(in.substr(field + 16));
            if (in.size() < end + 4 + length)
                return count;
            at = end + 4 + length;
            ++count;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
};

// Answers "PATH BODYSIZE" on a thread of its own; /slow after a pause, so
// that a pipelined answer behind it would overtake it if order were lost.
// The server is only destroyed once every such thread has let go of its
// reply, which holds the connection.
class HttpServerTest : public ::testing::Test {
protected:
    void start(HttpLimits limits)
    {
        server = std::make_unique<HttpServer>(
            limits,
            [this](HttpRequest&& req, HttpServer::Reply reply) {
                {
                    std::lock_guard lock(handlingMutex);
                    ++handling;
                }
                std::thread([this, req = std::move(req), reply = std::move(reply)]() mutable {
                    if (req.path == "/slow")
                        std::this_thread::sleep_for(200ms);
                    HttpResponse res;
                    res.body = req.path + " " + std::to_string(req.body.size());
                    reply(res);
                    reply = nullptr;
                    std::lock_guard lock(handlingMutex);
                    --handling;
                    handled.notify_all();
                }).detach();
            },
            [](int status) {
                HttpResponse res;
                res.status = status;
                res.body = "refused";
                return res;
            },
            [](const HttpRequest&, const HttpResponse&, double) {});
        std::string error;
        ASSERT_TRUE(server->bind("127.0.0.1", 0, error)) << error;
        runner = std::thread([this] { server->run(); });
    }

    void TearDown() override
    {
        if (server) {
            server->stop();
            runner.join();
        }
        std::unique_lock lock(handlingMutex);
        handled.wait(lock, [this] { return handling == 0; });
        lock.unlock();
        server.reset();
    }

    static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

    std::unique_ptr<HttpServer> server;
    std::thread runner;
    std::mutex handlingMutex;
    std::condition_variable handled;
    int handling = 0; // handler threads not yet done with their reply
};

TEST_F(HttpServerTest, PipelinedRequestsAreAllAnsweredInOrder)
{
    start({});
    Connection c(server->port());
    ASSERT_TRUE(c.connected());
    std::string requests =
        get("/slow") + get("/a") + "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get("/c");
    ASSERT_TRUE(c.send(requests));
    std::string in = c.read(4);
    size_t slow = in.find("/slow 0"), a = in.find("/a 0"), b = in.find("/b 5"), last = in.find("/c 0");
    ASSERT_NE(last, std::string::npos) << in;
    EXPECT_LT(slow, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, last);
}

TEST_F(HttpServerTest, BodiesAndHeadersPastTheirCapsAreRefused)
{
    HttpLimits limits;
    limits.bodyBytes = 1000;
    limits.headerFields = 20;
    limits.headerBytes = 2048;
    start(limits);
    // Two chunks, so that the cap is met across them.
    auto chunked = [](size_t size) {
        auto chunk = [](size_t n) {
            char head[32];
            std::snprintf(head, sizeof head, "%zx\r\n", n);
            return head + std::string(n, 'x') + "\r\n";
        };
        return "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(size / 2) +
               chunk(size - size / 2) + "0\r\n\r\n";
    };
    auto fields = [](size_t count) {
        std::string r = "GET /f HTTP/1.1\r\nHost: x\r\n";
        for (size_t i = 1; i < count; ++i)
            r += "X-" + std::to_string(i) + ": y\r\n";
        return r + "\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    for (const Case& c : {
             Case{"chunked at the cap", chunked(1000), "HTTP/1.1 200"},
             Case{"chunked one byte over", chunked(1001), "HTTP/1.1 413"},
             Case{"declared one byte over", "POST /up HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413"},
             Case{"fields at the cap", fields(20), "HTTP/1.1 200"},
             Case{"one field over", fields(21), "HTTP/1.1 431"},
             Case{"header bytes over", "GET /f HTTP/1.1\r\nX: " + std::string(3000, 'y') + "\r\n\r\n", "HTTP/1.1 431"},
             Case{"two lengths that differ", "POST /up HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                  "HTTP/1.1 400"},
         }) {
        Connection conn(server->port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        std::string in = conn.read();
        EXPECT_EQ(in.substr(0, c.answer.size()), c.answer) << c.name << ": " << in.substr(0, 200);
    }
}

TEST_F(HttpServerTest, SlowAndIdleConnectionsNeitherBlockNorOutstayTheirDeadlines)
{
    HttpLimits limits;
    limits.maxConnections = 4;
    limits.perAddress = 100;
    limits.headerDeadline = 1500ms;
    limits.idle = 60s;
    start(limits);
    auto answered = [](Connection& c, const std::string& path) {
        return c.send(get(path)) && c.read().find(path + " 0") != std::string::npos;
    };
    Connection kept(server->port()); // a kept connection, idle after its request
    ASSERT_TRUE(answered(kept, "/kept"));
    // Two drip the start of a request byte by byte, past the header deadline.
    const std::string partial = get("/never");
    Connection slow1(server->port()), slow2(server->port());
    ASSERT_TRUE(slow1.send(partial.substr(0, 1)) && slow2.send(partial.substr(0, 1)));
    std::thread drip([&] {
        for (size_t at = 1; at < 12; ++at) {
            slow1.send(partial.substr(at, 1));
            slow2.send(partial.substr(at, 1));
            std::this_thread::sleep_for(250ms);
        }
    });
    Connection good1(server->port());
    ASSERT_TRUE(good1.send("POST /good HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_NE(good1.read().find("/good 3"), std::string::npos);
    // Full: the room is made by the oldest connection that never sent a
    // whole request, not by a kept one.
    Connection good2(server->port());
    EXPECT_TRUE(answered(good2, "/good2"));
    EXPECT_TRUE(slow1.closedByServer());
    drip.join();
    // Still dripping after the header deadline: dropped, though never silent.
    EXPECT_TRUE(slow2.closedByServer());
    // With only kept connections left, the longest idle one makes room.
    Connection good3(server->port());
    EXPECT_TRUE(answered(good3, "/good3"));
    Connection good4(server->port());
    EXPECT_TRUE(answered(good4, "/good4"));
    EXPECT_TRUE(kept.closedByServer());
    EXPECT_TRUE(answered(good1, "/again"));
}

TEST_F(HttpServerTest, OneAddressIsCappedWithoutCrowdingOutOthers)
{
    HttpLimits limits;
    limits.perAddress = 2;
    start(limits);
    Connection first(server->port(), "127.0.0.2"), second(server->port(), "127.0.0.2");
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_TRUE(first.send("G"));
    ASSERT_TRUE(second.send("G"));
    Connection third(server->port(), "127.0.0.2");
    EXPECT_TRUE(first.closedByServer());
    Connection other(server->port(), "127.0.0.3");
    ASSERT_TRUE(other.send(get("/other")));
    EXPECT_NE(other.read().find("/other 0"), std::string::npos);
    ASSERT_TRUE(second.send(get("/").substr(1)));
    EXPECT_NE(second.read().find("/ 0"), std::string::npos);
}

TEST_F(HttpServerTest, APortInUseIsRefused)
{
    start({});
    HttpServer second(
        {}, [](HttpRequest&&, HttpServer::Reply) {}, [](int) { return HttpResponse{}; },
        [](const HttpRequest&, const HttpResponse&, double) {});
    std::string error;
    EXPECT_FALSE(second.bind("127.0.0.1", server->port(), error));
    EXPECT_NE(error.find("address in use"), std::string::npos) << error;
}

} // namespace
} // namespace harklet::server
