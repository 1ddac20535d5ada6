// HTTPHandler against real servers on the loopback address: the bytes that go
// out, the result of each failing step, what the settings do to the connection,
// and abort() from another thread.
#include "net/HTTPHandler.h"

#include "tests/net/LoopbackServer.h"
#include "tests/support/TestApp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace harklet {
namespace {

using test::LoopbackServer;
using After = LoopbackServer::After;
using Clock = std::chrono::steady_clock;

// Sends real requests through HTTPHandler to a LoopbackServer and checks the handler's result and
// body, the requests the server recorded and the notices left in the message queue. A test that
// needs settings writes them first, then opens a handler, runs a get or post and looks at the
// outcome; destroying the handler releases its connection, which a later handler may take over.
// Settings file, message queue and proxy variables are shared state, so the order of these steps
// matters. The abort test runs the request on a second thread and calls abort() from its own.
const std::string GET_ACCEPT = "Accept: application/octet-stream, text/plain, text/html, image/jpeg";
const std::string POST_ACCEPT = "Accept: application/octet-stream, text/plain, text/html";
const std::string USER_AGENT = "User-Agent: WindowsMobile-Harklet-0.9";
// A name that never resolves.
const char* const UNRESOLVABLE = "http://harklet-test.invalid/art.jpg";

// The upload as the identification request makes it: a WAV image's size.
std::string recording(size_t size = 180096)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(i * 7 % 251);
    return bytes;
}

// Splits at each line feed and drops one carriage return before it. ReceivedRequest::head ends
// with the line end of the last header, after which getline finds nothing more, so no empty entry
// follows.
std::vector<std::string> lines(const std::string& head)
{
    std::vector<std::string> out;
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);)
        out.push_back(line.substr(0, line.size() - (line.ends_with('\r') ? 1 : 0)));
    return out;
}

class NetTest : public ::testing::Test {
protected:
    // The machine's proxy variables must not send loopback requests elsewhere.
    static void SetUpTestSuite()
    {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }
};

// GoogleTest builds a new fixture, and with it a new TestApp, for each test. Cases inside one test
// share it, so they must replace the settings and drain the notices themselves.
class HTTPHandlerTest : public NetTest {
protected:
    void writeSettings(const std::string& values)
    {
        std::ofstream out(app_.settingsFile(), std::ios::binary | std::ios::trunc);
        out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n" << values;
    }

    // Takes every posted message off the queue; counts the completion notices to our window.
    int takeNotices()
    {
        int notices = 0;
        // Messages that do not match are dropped too, so each call reports only what arrived since
        // the one before.
        while (std::optional<platform::Message> m = app_.device().peekMessage())
            if (m->window == window() && m->message == platform::WM_USER && m->wParam == 0 && m->lParam == 0)
                ++notices;
        return notices;
    }

    // Only compared, never used as a window.
    platform::Window* window() { return reinterpret_cast<platform::Window*>(&windowMark_); }

    std::unique_ptr<HTTPHandler> openHandler()
    {
        // EXPECT is used because ASSERT cannot return from a function with a result; after a
        // failed open the caller still gets a handler. In openHandler()->get(...) the handler
        // lives until the end of that statement, and its connection is released there.
        auto handler = std::make_unique<HTTPHandler>(nullptr, window());
        EXPECT_EQ(handler->open(), HTTP_SUCCESS);
        return handler;
    }

    test::TestApp app_{{.start = false}};
    int windowMark_ = 0;
};

TEST_F(HTTPHandlerTest, EachOutcomeGivesTheResultOfItsStep)
{
    // Must be longer than HTTP_BODY_LIMIT: otherwise substr below would return the whole text and
    // the case would no longer show the cut.
    std::string longBody = recording(150000);
    struct Case {
        const char* name;
        LoopbackServer::Script script;
        bool post;
        int32_t result;
        std::string body;
    };
    // The result names the step that failed. A connection closed before any status line gives
    // HTTP_STATUS_FAILED, while one dropped after "only this", 9 of the 1000 promised bytes, gives
    // HTTP_READ_FAILED and leaves no partial body.
    const std::vector<Case> cases = {
        {"empty body", {LoopbackServer::reply(200, "")}, false, HTTP_SUCCESS, ""},
        {"POST reply", {LoopbackServer::reply(200, "<id>42</id>")}, true, HTTP_SUCCESS, "<id>42</id>"},
        {"body cut to the buffer",
         {LoopbackServer::reply(200, longBody)},
         false,
         HTTP_SUCCESS,
         longBody.substr(0, HTTP_BODY_LIMIT)},
        {"body until the server closes",
         {"HTTP/1.0 200 OK\r\n\r\nuntil close", After::CLOSE},
         false,
         HTTP_SUCCESS,
         "until close"},
        {"interim reply before the real one",
         {"HTTP/1.1 100 Continue\r\n\r\n" + LoopbackServer::reply(200, "after")},
         true,
         HTTP_SUCCESS,
         "after"},
        {"404", {LoopbackServer::reply(404, "missing")}, false, HTTP_STATUS_FAILED, ""},
        {"500 to the POST", {LoopbackServer::reply(500, "broken")}, true, HTTP_STATUS_FAILED, ""},
        {"redirect to a local file is not followed",
         {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"},
         false,
         HTTP_STATUS_FAILED,
         ""},
        {"closed before the status", {"", After::CLOSE}, false, HTTP_STATUS_FAILED, ""},
        {"dropped in the middle of the body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this", After::CLOSE},
         false,
         HTTP_READ_FAILED,
         ""},
    };
    const std::string upload = recording();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.script);
        auto handler = openHandler();
        const std::string url = server.url("/art.jpg");
        const int32_t result =
            c.post ? handler->post(url.c_str(), upload.data(), uint32_t(upload.size())) : handler->get(url.c_str());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(handler->bodyLength(), c.body.size());
        // Built with the length, because the recording pattern contains zero bytes that would end
        // a plain C string.
        EXPECT_EQ(std::string(handler->body(), handler->bodyLength()), c.body);
        EXPECT_EQ(handler->body()[handler->bodyLength()], '\0');
        // A successful POST leaves one completion notice; GETs and failed POSTs leave none. The
        // call also empties the queue for the next case.
        EXPECT_EQ(takeNotices(), c.post && c.result == HTTP_SUCCESS ? 1 : 0);
    }
}

TEST_F(HTTPHandlerTest, AddressesThatAreNotFetchedFailBeforeAnyTraffic)
{
    // Several of the rejected addresses carry this live server's port, so a request sent by
    // mistake would show in connections() at the end.
    LoopbackServer server({LoopbackServer::reply(200, "secret")});
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        bool opened;
        int32_t result;
    };
    // The first row is a good address on a handler that was not opened. The others are opened and
    // fail on the address itself: port 99999 is above 65535, and the 600 letters make the last one
    // too long.
    const std::vector<Case> cases = {
        {server.url("/"), false, HTTP_NOT_OPEN},
        {"file:///etc/passwd", true, HTTP_BAD_ADDRESS},
        {"ftp://127.0.0.1:" + port + "/", true, HTTP_BAD_ADDRESS},
        {"gopher://127.0.0.1:" + port + "/", true, HTTP_BAD_ADDRESS},
        {"http://exa mple.com/art.jpg", true, HTTP_BAD_ADDRESS},
        {"127.0.0.1:" + port + "/no-scheme", true, HTTP_BAD_ADDRESS},
        {"http://:80/no-host", true, HTTP_BAD_ADDRESS},
        {"http://127.0.0.1:99999/", true, HTTP_BAD_ADDRESS},
        {"http://127.0.0.1:" + port + "/" + std::string(600, 'a'), true, HTTP_BAD_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HTTPHandler handler(nullptr, window());
        if (c.opened) {
            ASSERT_EQ(handler.open(), HTTP_SUCCESS);
        }
        EXPECT_EQ(handler.get(c.url.c_str()), c.result);
        EXPECT_EQ(handler.post(c.url.c_str(), "x", 1), c.result);
        EXPECT_EQ(handler.bodyLength(), 0u);
    }
    EXPECT_EQ(takeNotices(), 0);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HTTPHandlerTest, NothingListeningFailsToConnectAtOnce)
{
    auto handler = openHandler();
    const std::string url = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/";
    EXPECT_EQ(handler->get(url.c_str()), HTTP_CONNECT_FAILED);
}

TEST_F(HTTPHandlerTest, SendsOnlyItsOwnHeadersAndTheTargetUnchanged)
{
    LoopbackServer server({LoopbackServer::reply(200, "ok")});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    const std::string upload = recording();
    const std::string target = "/servlet/TarvikId?id=1017&ownerIdentifier=2422";
    // Dot segments, needless escapes and an empty parameter are forms a client library may tidy
    // up; a normalised path would begin with "/b/" instead of "/a/../b/".
    const std::string odd = "/a/../b/%7e?x=%41&y=a+b&&z=/c/./d";

    ASSERT_EQ(openHandler()->get(server.url(odd).c_str()), HTTP_SUCCESS);
    ASSERT_EQ(openHandler()->post(server.url(target).c_str(), upload.data(), uint32_t(upload.size())), HTTP_SUCCESS);

    // serve() records a request before it replies, so after two successful calls both are present,
    // the GET first, with no waiting.
    std::vector<test::ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> get = lines(requests[0].head);
    ASSERT_FALSE(get.empty());
    EXPECT_EQ(get[0], "GET " + odd + " HTTP/1.1");
    EXPECT_THAT(std::vector(get.begin() + 1, get.end()), ::testing::UnorderedElementsAre(host, USER_AGENT, GET_ACCEPT));

    std::vector<std::string> post = lines(requests[1].head);
    ASSERT_FALSE(post.empty());
    EXPECT_EQ(post[0], "POST " + target + " HTTP/1.1");
    // UnorderedElementsAre also fails on extra headers, such as the Content-Type that libcurl adds
    // to a POST by default.
    EXPECT_THAT(std::vector(post.begin() + 1, post.end()),
                ::testing::UnorderedElementsAre(host, USER_AGENT, POST_ACCEPT, "Content-Length: 180096"));
    EXPECT_EQ(requests[1].bodySize, upload.size());
}

TEST_F(HTTPHandlerTest, SettingsFillTheConnectionRequestAfreshEachTime)
{
    LoopbackServer server({LoopbackServer::reply(200, "ok")});
    struct Case {
        const char* settings; // null: no settings key at all
        ConnectionRequest request;
        int32_t linger;
    };
    const ConnectionRequest defaults{
        CONN_PARAM_DESTINATION, CONN_FLAG_PROXY_HTTP, CONN_PRIORITY_USER_INTERACTIVE, false, false, ""};
    // A connExclusive of 2 counts as true. connNetName takes effect only as text naming an
    // interface that exists: the number 5 and "nosuchif0" leave the destination empty, while "lo"
    // is kept.
    const std::vector<Case> cases = {
        {nullptr, defaults, 1},
        {"", defaults, 1},
        {"\"connLingerTime\"=dword:00000005\n\"connFlags\"=dword:00000000\n\"connPriority\"=dword:00000100\n"
         "\"connExclusive\"=dword:00000002\n",
         {CONN_PARAM_DESTINATION, 0, 0x100, true, false, ""},
         5},
        {"\"connNetName\"=dword:00000005\n", defaults, 1},
        {"\"connNetName\"=\"nosuchif0\"\n", defaults, 1},
        {"\"connNetName\"=\"lo\"\n", {CONN_PARAM_DESTINATION, 1, 0x8000, false, false, "lo"}, 1},
        // Values that are not 4-byte numbers count as missing.
        {"\"connPriority\"=hex:01\n\"connLingerTime\"=hex:01,02,03,04,05\n\"connFlags\"=\"0\"\n", defaults, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "no key");
        // Removing the file first lets the null case run without any key and keeps the previous
        // case's values out of the next.
        std::filesystem::remove(app_.settingsFile());
        if (c.settings)
            writeSettings(c.settings);
        auto handler = openHandler();
        ASSERT_EQ(handler->get(server.url("/").c_str()), HTTP_SUCCESS);
        const ConnectionRequest& request = handler->connectionRequest();
        EXPECT_EQ(request.parameters, c.request.parameters);
        EXPECT_EQ(request.flags, c.request.flags);
        EXPECT_EQ(request.priority, c.request.priority);
        EXPECT_EQ(request.exclusive, c.request.exclusive);
        EXPECT_EQ(request.destination, c.request.destination);
        EXPECT_EQ(handler->lingerTime(), c.linger);
    }
}

TEST_F(HTTPHandlerTest, ProxyFlagChoosesBetweenTheSystemProxyAndDirect)
{
    LoopbackServer proxy({LoopbackServer::reply(200, "from proxy")});
    LoopbackServer origin({LoopbackServer::reply(200, "from origin")});
    ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

    // The host is known to the proxy only: set-up must check the way to the proxy.
    writeSettings("\"connFlags\"=dword:00000001\n");
    auto proxied = openHandler();
    // If set-up resolved the target's own name, this get would fail, because that name has no
    // address. The checks up to the unsetenv are EXPECT: an early return would leave http_proxy
    // set for the tests that follow.
    EXPECT_EQ(proxied->get(UNRESOLVABLE), HTTP_SUCCESS);
    EXPECT_STREQ(proxied->body(), "from proxy");

    writeSettings("\"connFlags\"=dword:00000000\n");
    auto direct = openHandler();
    // http_proxy is still set, so only the connFlags value 0 keeps this request away from the
    // proxy.
    EXPECT_EQ(direct->get(origin.url("/art.jpg").c_str()), HTTP_SUCCESS);
    EXPECT_STREQ(direct->body(), "from origin");
    ::unsetenv("http_proxy");

    std::vector<test::ReceivedRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(lines(seen[0].head)[0], std::string("GET ") + UNRESOLVABLE + " HTTP/1.1");
}

TEST_F(HTTPHandlerTest, ReleasedConnectionIsReusedWithinItsLingerTime)
{
    struct Case {
        const char* settings;
        std::chrono::milliseconds pause;
        int connections;
    };
    // With no setting the linger time is 1 second, so the second get reuses the connection. Zero
    // keeps nothing, and a pause of 1100 ms outlasts a linger time of 1 second.
    const std::vector<Case> cases = {
        {"", std::chrono::milliseconds(0), 1},
        {"\"connLingerTime\"=dword:00000000\n", std::chrono::milliseconds(0), 2},
        {"\"connLingerTime\"=dword:00000001\n", std::chrono::milliseconds(1100), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        writeSettings(c.settings);
        // A new server for each case starts its count at 0. Its default After::KEEP_ALIVE leaves
        // the connection open, so a second connection is the handler's doing.
        LoopbackServer server({LoopbackServer::reply(200, "ok")});
        ASSERT_EQ(openHandler()->get(server.url("/1").c_str()), HTTP_SUCCESS);
        std::this_thread::sleep_for(c.pause);
        ASSERT_EQ(openHandler()->get(server.url("/2").c_str()), HTTP_SUCCESS);
        EXPECT_EQ(server.connections(), c.connections);
    }
}

TEST_F(HTTPHandlerTest, FailedExchangeKeepsNoConnection)
{
    // The 404 reply is complete and the server leaves the connection open, so it is the failure
    // that prevents reuse.
    LoopbackServer server({LoopbackServer::reply(404, "")});
    EXPECT_EQ(openHandler()->get(server.url("/1").c_str()), HTTP_STATUS_FAILED);
    EXPECT_EQ(openHandler()->get(server.url("/2").c_str()), HTTP_STATUS_FAILED);
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(NetTest, UnreachableAddressFailsAfterTheTimeLimitWithOneLogLine)
{
    test::TestApp started{{.settings = ""}};
    const std::string before = started.log();
    HTTPHandler handler(nullptr, started.window());
    ASSERT_EQ(handler.open(), HTTP_SUCCESS);
    const auto start = Clock::now();
    EXPECT_EQ(handler.get(UNRESOLVABLE), HTTP_NOT_OPEN);
    // Only a lower bound: giving up before 9.9 seconds fails the test, a slow machine does not.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(9900));
    EXPECT_EQ(started.log().substr(before.size()), "HTTPHandler::setupConnection: Couldn't establish the connection!");
}

// A request blocked in each network step, aborted from the test's thread.
TEST_F(HTTPHandlerTest, AbortEndsABlockedRequestPromptlyWithoutNotice)
{
    const std::string partialBody = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes";
    // More than the socket buffers take while the server reads nothing.
    const std::string hugeUpload = recording(32 * 1024 * 1024);
    const std::string upload = recording();
    test::FullBacklog fullBacklog;
    // Each of these servers stalls at one step: the first accepts without reading, the second
    // reads without answering, the third sends 11 of 1000 body bytes and then waits.
    LoopbackServer neverReads({"", After::HOLD, false});
    LoopbackServer neverAnswers({"", After::HOLD});
    LoopbackServer stallsInBody({partialBody, After::HOLD});
    const std::string backlogUrl = "http://127.0.0.1:" + std::to_string(fullBacklog.port()) + "/";
    struct Case {
        const char* step;
        std::string url;
        const std::string* upload; // null: a GET
        int32_t result;
    };
    // The result names the step that abort() interrupted. An unresolvable host keeps set-up
    // waiting for at least 9.9 seconds, well past the 300 ms allowed below.
    const std::vector<Case> cases = {
        {"waiting for a connection", UNRESOLVABLE, &upload, HTTP_NOT_OPEN},
        {"connecting", backlogUrl, &upload, HTTP_CONNECT_FAILED},
        {"sending", neverReads.url("/"), &hugeUpload, HTTP_SEND_FAILED},
        {"waiting for the status (POST)", neverAnswers.url("/"), &upload, HTTP_STATUS_FAILED},
        {"waiting for the status (GET)", neverAnswers.url("/"), nullptr, HTTP_STATUS_FAILED},
        {"reading the body", stallsInBody.url("/"), nullptr, HTTP_READ_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        auto handler = openHandler();
        // The lambda refers to handler and c. Because running is declared after handler, an early
        // return destroys it first, and its destructor waits for the thread while the handler
        // still exists.
        auto running = std::async(std::launch::async, [&] {
            return c.upload ? handler->post(c.url.c_str(), c.upload->data(), uint32_t(c.upload->size()))
                            : handler->get(c.url.c_str());
        });
        // Still running after 300 ms means the request is blocked in its step, so abort() meets it
        // there and not before it begins.
        ASSERT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // The program's clock follows real time while the exchange is in flight.
        EXPECT_GT(app_.backend().realWorkInFlight(), 0);
        const auto aborted = Clock::now();
        handler->abort();
        ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_LT(Clock::now() - aborted, std::chrono::milliseconds(500));
        EXPECT_EQ(running.get(), c.result);
        EXPECT_EQ(app_.backend().realWorkInFlight(), 0);
        EXPECT_EQ(handler->bodyLength(), 0u);
        // Later requests fail at once; further aborts and the end change nothing.
        handler->abort();
        // An abort is final for the handler: even an address that got as far as the body before
        // now gives HTTP_NOT_OPEN.
        EXPECT_EQ(handler->get(c.url.c_str()), HTTP_NOT_OPEN);
        handler.reset();
        // Read after the handler is gone, so a notice posted by its destructor would be counted
        // too.
        EXPECT_EQ(takeNotices(), 0);
    }
}

} // namespace
} // namespace harklet
