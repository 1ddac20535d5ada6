// One HTTP exchange (the identification upload or the album-art download) on
// libcurl, with the set-up of a data connection that can reach the address.
// A request blocks its thread; abort() may come from any other thread.
// Uses the platform's settings and message posting and the program's log, nothing else.
#pragma once

#include "platform/device/Messages.h"
#include "platform/resources/Resources.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace harklet {

// Results of open, get and post; each failure names the step that failed.
constexpr int32_t HTTP_SUCCESS = 0;
constexpr int32_t HTTP_NOT_OPEN = 1; // also: no connection could be set up
constexpr int32_t HTTP_OPEN_FAILED = 2;
constexpr int32_t HTTP_BAD_ADDRESS = 3;
constexpr int32_t HTTP_CONNECT_FAILED = 4;
constexpr int32_t HTTP_REQUEST_FAILED = 5;
constexpr int32_t HTTP_SEND_FAILED = 6;
constexpr int32_t HTTP_STATUS_FAILED = 7;
constexpr int32_t HTTP_NO_MEMORY = 8;
constexpr int32_t HTTP_READ_FAILED = 9;

// The reply body is cut to this many bytes; the buffer has one more for the zero.
constexpr uint32_t HTTP_BODY_LIMIT = 100000;
constexpr const char* HTTP_USER_AGENT = "WindowsMobile-Harklet-0.9";

// Connection request values, as the settings store them.
constexpr uint32_t CONN_PARAM_DESTINATION = 1; // only the destination network is given
constexpr uint32_t CONN_FLAG_PROXY_HTTP = 1;   // the system's HTTP proxy settings apply
constexpr uint32_t CONN_PRIORITY_USER_INTERACTIVE = 0x8000;

// What a set-up asked of the network, filled afresh from the settings each time.
//
// On Linux the settings mean:
//   connNetName     the network interface the exchange must use ("wlan0"); it must
//                   exist and be up. A name no interface has is ignored, as is a
//                   value that is not a string: the system's routing then chooses.
//   connFlags       with CONN_FLAG_PROXY_HTTP, libcurl's proxy environment
//                   variables apply (http_proxy, https_proxy, all_proxy, no_proxy);
//                   without it the exchange always goes direct.
//   connLingerTime  seconds a released connection stays open for reuse by a later
//                   exchange; 0 or less closes it at once.
//   connPriority, connExclusive  have no Linux counterpart; kept here unchanged.
struct ConnectionRequest {
    uint32_t parameters = 0;
    uint32_t flags = 0;
    uint32_t priority = 0;
    bool exclusive = false;
    bool disabled = false;
    std::string destination; // interface name; empty lets routing choose
};

class HTTPHandler {
public:
    HTTPHandler(platform::Instance instance, platform::Window* window);
    ~HTTPHandler();
    HTTPHandler(const HTTPHandler&) = delete;
    HTTPHandler& operator=(const HTTPHandler&) = delete;

    // Opens the HTTP client and allocates the body buffer: 0, 2 or 8.
    int32_t open();
    // Fetches an absolute http or https address into the body buffer.
    int32_t get(const char* url);
    // Uploads length bytes (only read) and, on success, posts WM_USER to the window.
    int32_t post(const char* url, const void* data, uint32_t length);
    // Makes a request blocked on another thread return its failure code promptly,
    // and every later request fail. Any thread; the handler stays valid.
    void abort();
    // True when a data connection that can reach the address is available,
    // waiting up to 10 seconds for one.
    bool setupConnection(const char* url);

    // After a 0 result: the body, followed by a zero byte. Null before open.
    const char* body() const { return body_.get(); }
    uint32_t bodyLength() const { return bodyLength_; }
    // What the last set-up asked of the network, and its linger time.
    const ConnectionRequest& connectionRequest() const { return connectionRequest_; }
    int32_t lingerTime() const { return lingerTime_; }

private:
    // libcurl's handles: their types stay inside net/.
    struct Handles;
    struct Connection;
    struct Cancellation;

    enum class Method { GET, POST };

    int32_t request(Method method, const char* url, const void* data, uint32_t length);
    bool acquireSession();
    bool createRequest(Method method, const void* data, uint32_t length);
    int32_t transfer(uint32_t uploadLength);
    std::unique_ptr<Connection> establishConnection(const char* url, const ConnectionRequest& request);
    void releaseConnection(int32_t cacheTime);
    bool aborted() const { return abortRequested_.load(std::memory_order_acquire); }

    static size_t receiveBody(char* data, size_t size, size_t count, void* handler);
    static size_t receiveHeader(char* data, size_t size, size_t count, void* handler);
    static int requestStarting(void* handler, char*, char*, int, int);

    std::unique_ptr<char[]> body_;
    uint32_t bodyLength_ = 0;
    // The session, the address, the request and its headers; the session and
    // connection_ change only under the cancellation lock.
    std::unique_ptr<Handles> handles_;
    platform::Instance instance_;
    platform::Window* window_;
    std::unique_ptr<Connection> connection_;
    int32_t lingerTime_ = 1;
    ConnectionRequest connectionRequest_;
    // Idle connections in a session taken over from an earlier exchange may be
    // this many seconds old and still be reused.
    int32_t sessionMaxAge_ = 0;

    // Where the running transfer has got to, for the failure code.
    bool connected_ = false;
    bool statusRead_ = false;
    long status_ = 0;
    bool bodyFull_ = false;

    // Shared with abort() and with name lookups that may outlive the handler.
    std::shared_ptr<Cancellation> cancellation_;
    std::atomic<bool> abortRequested_{false};
};

} // namespace harklet
