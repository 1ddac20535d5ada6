// HTTPHandler on libcurl's multi interface: one transfer per request, polled so
// that abort() can wake it at any step, and a small process-wide cache of client
// sessions that keeps released connections open for their linger time.
#include "net/HTTPHandler.h"

#include "net/CurlLibrary.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextConversion.h"
#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"

#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace harklet {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto CONNECTION_TIME_LIMIT = std::chrono::milliseconds(10000);
// How often an unavailable connection is tried again within the time limit.
constexpr auto CONNECTION_RETRY = std::chrono::milliseconds(200);
// libcurl shortens this wait whenever one of its own timers is due sooner.
constexpr int POLL_MILLISECONDS = 1000;
// The longest host and request target the client takes; longer addresses fail to split.
constexpr size_t HOST_LIMIT = 255;
constexpr size_t TARGET_LIMIT = 511;
constexpr uint32_t NET_NAME_BYTES = 512;
constexpr size_t KEPT_SESSION_LIMIT = 4;

const char* const GET_ACCEPT = "Accept: application/octet-stream, text/plain, text/html, image/jpeg";
const char* const POST_ACCEPT = "Accept: application/octet-stream, text/plain, text/html";

// The loaded library; only called once curlLibrary() has given one, which
// every handle in use here implies.
const CurlLibrary& curl()
{
    return *curlLibrary();
}

// Sessions released after a successful exchange, newest last. A session holds
// libcurl's connection cache, so keeping it keeps its idle connections open.
// Expired ones are closed whenever the cache is next used.
class SessionCache {
public:
    static SessionCache& instance()
    {
        static SessionCache cache;
        return cache;
    }

    ~SessionCache()
    {
        for (const Kept& kept : kept_)
            curl().multi_cleanup(kept.session);
    }

    void keep(CURLM* session, int32_t seconds)
    {
        std::vector<CURLM*> closing;
        {
            std::lock_guard guard(lock_);
            takeExpired(closing);
            if (kept_.size() == KEPT_SESSION_LIMIT) {
                closing.push_back(kept_.front().session);
                kept_.erase(kept_.begin());
            }
            kept_.push_back({session, Clock::now() + std::chrono::seconds(seconds), seconds});
        }
        close(closing);
    }

    // The newest session still within its linger time, with that time in seconds.
    CURLM* take(int32_t& lingerSeconds)
    {
        std::vector<CURLM*> closing;
        CURLM* session = nullptr;
        {
            std::lock_guard guard(lock_);
            takeExpired(closing);
            if (!kept_.empty()) {
                session = kept_.back().session;
                lingerSeconds = kept_.back().seconds;
                kept_.pop_back();
            }
        }
        close(closing);
        return session;
    }

private:
    struct Kept {
        CURLM* session;
        Clock::time_point expiry;
        int32_t seconds;
    };

    void takeExpired(std::vector<CURLM*>& closing)
    {
        const auto now = Clock::now();
        std::erase_if(kept_, [&](const Kept& kept) {
            if (kept.expiry > now)
                return false;
            closing.push_back(kept.session);
            return true;
        });
    }

    // Closing sockets takes a moment; never while holding the lock.
    static void close(const std::vector<CURLM*>& sessions)
    {
        for (CURLM* session : sessions)
            curl().multi_cleanup(session);
    }

    std::mutex lock_;
    std::vector<Kept> kept_;
};

// The interface every exchange must use, if the setting names one.
std::optional<std::string> readNetName()
{
    std::optional<std::u16string> name = readTextSetting(u"connNetName", NET_NAME_BYTES);
    if (!name)
        return std::nullopt;
    return toNarrow(*name);
}

struct AddressParts {
    std::string scheme;
    std::string host; // IPv6 literals without their brackets
    std::string port;
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl().url_get(url, part, &text, flags) != CURLUE_OK)
        return {};
    std::string value(text);
    curl().free(text);
    return value;
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Splits an absolute http or https address into the parsed address that the
// request uses and its parts. The target (path and query) is kept as given:
// no dot segments are removed and nothing is escaped. Credentials and a
// fragment are dropped: the request sends neither. Null for anything else,
// a local file or another protocol above all.
CURLU* splitAddress(const char* url, AddressParts* parts)
{
    if (url == nullptr || !curlLibrary())
        return nullptr;
    CURLU* address = curl().url();
    if (address == nullptr)
        return nullptr;
    bool good = curl().url_set(address, CURLUPART_URL, url, CURLU_PATH_AS_IS) == CURLUE_OK;
    std::string scheme = good ? lower(urlPart(address, CURLUPART_SCHEME)) : std::string();
    std::string host = good ? urlPart(address, CURLUPART_HOST) : std::string();
    std::string port = good ? urlPart(address, CURLUPART_PORT, CURLU_DEFAULT_PORT) : std::string();
    std::string target = good ? urlPart(address, CURLUPART_PATH) : std::string();
    std::string query = good ? urlPart(address, CURLUPART_QUERY) : std::string();
    if (!query.empty())
        target += "?" + query;
    good = good && (scheme == "http" || scheme == "https") && !host.empty() && host.size() <= HOST_LIMIT &&
           !port.empty() && target.size() <= TARGET_LIMIT &&
           curl().url_set(address, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
           curl().url_set(address, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
           curl().url_set(address, CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK &&
           curl().url_set(address, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK;
    if (!good) {
        curl().url_cleanup(address);
        return nullptr;
    }
    if (parts) {
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        *parts = {scheme, lower(host), port};
    }
    return address;
}

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// libcurl's no_proxy rules for names and literal addresses: "*" matches every
// host, an entry matches itself and the hosts below it. (Address ranges are
// left out; such a host is then checked by way of the proxy, which is harmless.)
bool bypassesProxy(const std::string& host)
{
    std::optional<std::string> list = environment("no_proxy");
    if (!list)
        list = environment("NO_PROXY");
    if (!list)
        return false;
    std::string_view rest(*list);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ')
            entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ')
            entry.remove_suffix(1);
        if (entry == "*")
            return true;
        if (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        std::string name = lower(std::string(entry));
        if (name.empty())
            continue;
        if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                             host[host.size() - name.size() - 1] == '.'))
            return true;
    }
    return false;
}

// The first machine the exchange talks to: the host itself, or the proxy that
// libcurl will pick from the environment when the system's proxy settings apply.
AddressParts firstHop(const AddressParts& address, bool systemProxy)
{
    if (!systemProxy || bypassesProxy(address.host))
        return address;
    std::optional<std::string> proxy;
    if (address.scheme == "http") {
        proxy = environment("http_proxy"); // libcurl never reads HTTP_PROXY
    } else {
        proxy = environment("https_proxy");
        if (!proxy)
            proxy = environment("HTTPS_PROXY");
    }
    if (!proxy)
        proxy = environment("all_proxy");
    if (!proxy)
        proxy = environment("ALL_PROXY");
    if (!proxy)
        return address;
    CURLU* parsed = curl().url();
    if (parsed == nullptr)
        return address;
    AddressParts hop;
    if (curl().url_set(parsed, CURLUPART_URL, proxy->c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
        CURLUE_OK) {
        hop.host = lower(urlPart(parsed, CURLUPART_HOST));
        hop.port = urlPart(parsed, CURLUPART_PORT);
        if (hop.port.empty())
            hop.port = "1080"; // libcurl's proxy port when none is given
    }
    curl().url_cleanup(parsed);
    if (hop.host.size() > 2 && hop.host.front() == '[' && hop.host.back() == ']')
        hop.host = hop.host.substr(1, hop.host.size() - 2);
    return hop.host.empty() ? address : hop;
}

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

std::vector<SocketAddress> resolve(const std::string& host, const std::string& port, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::vector<SocketAddress> addresses;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return addresses;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

class Socket {
public:
    explicit Socket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool interfaceExists(const std::string& name)
{
    return !name.empty() && name.size() < IFNAMSIZ && ::if_nametoindex(name.c_str()) != 0;
}

// Up and with a link: an interface that is up but not yet associated or
// plugged in cannot carry the exchange.
bool interfaceUp(const std::string& name)
{
    Socket probe(AF_INET);
    ifreq request{};
    if (probe.fd() < 0 || name.size() >= sizeof request.ifr_name)
        return false;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(probe.fd(), SIOCGIFFLAGS, &request) != 0)
        return false;
    return (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
}

// Connecting a UDP socket only asks the kernel for a route: nothing is sent.
bool routeExists(const SocketAddress& address, const std::string& interface)
{
    Socket probe(address.storage.ss_family);
    if (probe.fd() < 0)
        return false;
    if (!interface.empty()) {
        // Without the right to bind to a device the system's route is taken
        // instead, as libcurl does for the transfer itself.
        (void)::setsockopt(probe.fd(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                           socklen_t(interface.size() + 1));
    }
    return ::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
}

} // namespace

// A connection that set-up found: the interface it must use, and the address of
// the first hop whose route was found (none for an address without a host).
struct HTTPHandler::Connection {
    std::string interface;
    std::optional<SocketAddress> hop;
};

// Waiting set-ups sleep on this; name lookups that are given up still report
// into it after the handler is gone, so it is shared.
struct HTTPHandler::Cancellation {
    std::mutex lock;
    std::condition_variable changed;
};

HTTPHandler::HTTPHandler(platform::Instance instance, platform::Window* window)
    : instance_(instance), window_(window), cancellation_(std::make_shared<Cancellation>())
{
}

HTTPHandler::~HTTPHandler()
{
    // A handle held means the library is loaded; a handler that never made
    // one must not load it here.
    if (request_) {
        if (internet_)
            curl().multi_remove_handle(internet_, request_);
        curl().easy_cleanup(request_);
    }
    if (headers_)
        curl().slist_free_all(headers_);
    if (address_)
        curl().url_cleanup(address_);
    // A connection still held is released with no caching: closing the session
    // closes its connections.
    connection_.reset();
    if (internet_)
        curl().multi_cleanup(internet_);
}

bool HTTPHandler::acquireSession()
{
    if (!curlLibrary())
        return false;
    int32_t maxAge = 0;
    CURLM* session = SessionCache::instance().take(maxAge);
    if (session == nullptr)
        session = curl().multi_init();
    if (session == nullptr)
        return false;
    std::lock_guard guard(cancellation_->lock);
    internet_ = session;
    sessionMaxAge_ = maxAge;
    return true;
}

int32_t HTTPHandler::open()
{
    // The client takes over a session that an earlier exchange released with a
    // linger time, if one is left, so that its connection can be reused.
    if (internet_ == nullptr && !acquireSession())
        return HTTP_OPEN_FAILED;
    if (!body_) {
        body_.reset(new (std::nothrow) char[HTTP_BODY_LIMIT + 1]);
        if (!body_)
            return HTTP_NO_MEMORY;
        body_[0] = '\0';
    }
    return HTTP_SUCCESS;
}

int32_t HTTPHandler::get(const char* url)
{
    return request(Method::GET, url, nullptr, 0);
}

int32_t HTTPHandler::post(const char* url, const void* data, uint32_t length)
{
    return request(Method::POST, url, data, length);
}

void HTTPHandler::abort()
{
    std::lock_guard guard(cancellation_->lock);
    if (abortRequested_.exchange(true, std::memory_order_acq_rel))
        return;
    // Released with no caching: the session is closed with the handler, never kept.
    connection_.reset();
    // A transfer in curl_multi_poll wakes now; one about to poll returns at once.
    if (internet_)
        curl().multi_wakeup(internet_);
    cancellation_->changed.notify_all();
}

// The steps of get and post. libcurl connects only when the transfer runs, so
// the request is created (5) before connecting (4), which fails inside the transfer.
int32_t HTTPHandler::request(Method method, const char* url, const void* data, uint32_t length)
{
    // The program's time-outs follow this exchange in real time.
    platform::RealWork inFlight;
    if (!body_ || aborted())
        return HTTP_NOT_OPEN;
    // After a successful exchange the session went to the cache with its connection.
    if (internet_ == nullptr && !acquireSession())
        return HTTP_NOT_OPEN;
    if (!setupConnection(url))
        return HTTP_NOT_OPEN;

    curl().url_cleanup(address_);
    address_ = splitAddress(url, nullptr);
    if (address_ == nullptr)
        return HTTP_BAD_ADDRESS;

    if (!createRequest(method, data, length))
        return HTTP_REQUEST_FAILED;

    bodyLength_ = 0;
    const int32_t result = transfer(method == Method::POST ? length : 0);
    if (result != HTTP_SUCCESS)
        bodyLength_ = 0;
    body_[bodyLength_] = '\0';
    if (result != HTTP_SUCCESS)
        return result;

    releaseConnection(lingerTime_);
    if (method == Method::POST) {
        // The window thread may destroy the handler as soon as this arrives.
        platform::postMessage(window_, platform::WM_USER, 0, 0);
    }
    return HTTP_SUCCESS;
}

bool HTTPHandler::createRequest(Method method, const void* data, uint32_t length)
{
    if (request_) {
        curl().multi_remove_handle(internet_, request_);
        curl().easy_cleanup(request_);
    }
    curl().slist_free_all(headers_);
    headers_ = nullptr;
    request_ = curl().easy_init();
    if (request_ == nullptr)
        return false;

    // One Accept header with the types in order. The POST carries no content
    // type, and the body goes out at once instead of after a 100-continue wait.
    const char* const lines[] = {method == Method::GET ? GET_ACCEPT : POST_ACCEPT, "Content-Type:", "Expect:"};
    const size_t lineCount = method == Method::GET ? 1 : 3;
    for (size_t i = 0; i < lineCount; ++i) {
        curl_slist* grown = curl().slist_append(headers_, lines[i]);
        if (grown == nullptr)
            return false;
        headers_ = grown;
    }

    bool good = true;
    auto set = [&](CURLoption option, auto value) { good = good && curl().easy_setopt(request_, option, value) == CURLE_OK; };
    set(CURLOPT_CURLU, address_);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, HTTP_USER_AGENT);
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_NOSIGNAL, 1L);
    // An abort during a name lookup leaves the lookup thread behind instead of joining it.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!connectionRequest_.destination.empty())
        set(CURLOPT_INTERFACE, ("if!" + connectionRequest_.destination).c_str());
    if (!(connectionRequest_.flags & CONN_FLAG_PROXY_HTTP))
        set(CURLOPT_PROXY, "");
    if (sessionMaxAge_ > 0)
        set(CURLOPT_MAXAGE_CONN, long(sessionMaxAge_));
    if (method == Method::POST) {
        if (data == nullptr && length > 0)
            return false;
        set(CURLOPT_POST, 1L);
        // Sent straight from the caller's block, which outlives the request.
        set(CURLOPT_POSTFIELDS, data ? data : "");
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(length));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_WRITEFUNCTION, &HTTPHandler::receiveBody);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &HTTPHandler::receiveHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_PREREQFUNCTION, &HTTPHandler::requestStarting);
    set(CURLOPT_PREREQDATA, this);
    return good;
}

// Connecting, sending, the status and the body all happen in this one
// transfer; where it had got to when it failed gives the failure code.
int32_t HTTPHandler::transfer(uint32_t uploadLength)
{
    connected_ = false;
    statusRead_ = false;
    status_ = 0;
    bodyFull_ = false;
    if (curl().multi_add_handle(internet_, request_) != CURLM_OK)
        return HTTP_REQUEST_FAILED;

    bool finished = false;
    CURLcode result = CURLE_OK;
    while (!aborted()) {
        int running = 0;
        if (curl().multi_perform(internet_, &running) != CURLM_OK)
            break;
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(internet_, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == request_) {
                finished = true;
                result = message->data.result;
            }
        }
        // A full buffer ends the read: the rest of a longer body is never fetched.
        if (finished || bodyFull_)
            break;
        if (curl().multi_poll(internet_, nullptr, 0, POLL_MILLISECONDS, nullptr) != CURLM_OK)
            break;
    }
    curl_off_t uploaded = 0;
    curl().easy_getinfo(request_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // Leaving early closes the connection; a finished one stays in the session.
    curl().multi_remove_handle(internet_, request_);

    const bool bodyRead = bodyFull_ || (finished && result == CURLE_OK);
    if (statusRead_ && status_ == 200 && bodyRead)
        return HTTP_SUCCESS;
    if (statusRead_)
        return status_ == 200 ? HTTP_READ_FAILED : HTTP_STATUS_FAILED;
    if (!connected_)
        return HTTP_CONNECT_FAILED;
    if (result == CURLE_SEND_ERROR || uploaded < curl_off_t(uploadLength))
        return HTTP_SEND_FAILED;
    return HTTP_STATUS_FAILED;
}

int HTTPHandler::requestStarting(void* handler, char*, char*, int, int)
{
    static_cast<HTTPHandler*>(handler)->connected_ = true;
    return CURL_PREREQFUNC_OK;
}

size_t HTTPHandler::receiveHeader(char* data, size_t size, size_t count, void* handler)
{
    auto* self = static_cast<HTTPHandler*>(handler);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (self->statusRead_ || (line != "\r\n" && line != "\n"))
        return bytes;
    long code = 0;
    curl().easy_getinfo(self->request_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200)
        return bytes; // an interim reply; the real one follows
    self->statusRead_ = true;
    self->status_ = code;
    // Any other status ends the exchange with its body unread.
    return code == 200 ? bytes : 0;
}

size_t HTTPHandler::receiveBody(char* data, size_t size, size_t count, void* handler)
{
    auto* self = static_cast<HTTPHandler*>(handler);
    const size_t bytes = size * count;
    const size_t taken = std::min<size_t>(bytes, HTTP_BODY_LIMIT - self->bodyLength_);
    std::memcpy(self->body_.get() + self->bodyLength_, data, taken);
    self->bodyLength_ += uint32_t(taken);
    if (self->bodyLength_ == HTTP_BODY_LIMIT)
        self->bodyFull_ = true;
    // Taking less than was offered stops the transfer; bodyFull_ tells it from a failure.
    return taken;
}

bool HTTPHandler::setupConnection(const char* url)
{
    // Waiting for a connection is real time too.
    platform::RealWork inFlight;
    // 1. A connection held from an earlier request serves while it still works.
    std::optional<Connection> held;
    {
        std::lock_guard guard(cancellation_->lock);
        if (connection_)
            held = *connection_;
    }
    if (held) {
        const bool linkUp = held->interface.empty() || interfaceUp(held->interface);
        if (linkUp && (!held->hop || routeExists(*held->hop, held->interface)))
            return true;
        std::lock_guard guard(cancellation_->lock);
        connection_.reset(); // the new one takes its place
    }

    // 2.
    if (url == nullptr)
        return false;

    // 3. The destination network: the named interface, if there is one by that
    // name; otherwise routing picks it for the address.
    ConnectionRequest request;
    request.parameters = CONN_PARAM_DESTINATION;
    std::optional<std::string> netName = readNetName();
    if (netName && interfaceExists(*netName))
        request.destination = *netName;

    // 4.
    lingerTime_ = int32_t(readNumberSetting(u"connLingerTime", 1));

    // 5.
    request.flags = readNumberSetting(u"connFlags", CONN_FLAG_PROXY_HTTP);
    request.priority = readNumberSetting(u"connPriority", CONN_PRIORITY_USER_INTERACTIVE);
    request.exclusive = readNumberSetting(u"connExclusive", 0) != 0;
    request.disabled = false;
    connectionRequest_ = request;

    // 6.
    std::unique_ptr<Connection> connection = establishConnection(url, connectionRequest_);
    std::lock_guard guard(cancellation_->lock);
    if (!connection || aborted()) {
        // An abort is no failure to connect.
        if (!aborted())
            writeLog("HTTPHandler::setupConnection: Couldn't establish the connection!");
        return false;
    }
    connection_ = std::move(connection);
    return true;
}

// Waits, within the time limit, until the interface is up and the first hop
// resolves to an address the system has a route to. An address that names no
// http or https host asks for no route: splitting it fails next.
std::unique_ptr<HTTPHandler::Connection> HTTPHandler::establishConnection(const char* url,
                                                                         const ConnectionRequest& request)
{
    // No exchange can follow without the library: no connection either.
    if (!curlLibrary())
        return nullptr;
    const Clock::time_point deadline = Clock::now() + CONNECTION_TIME_LIMIT;
    AddressParts address;
    CURLU* parsed = splitAddress(url, &address);
    const bool hasHost = parsed != nullptr;
    curl().url_cleanup(parsed);
    const std::optional<AddressParts> hop =
        hasHost ? std::optional(firstHop(address, request.flags & CONN_FLAG_PROXY_HTTP)) : std::nullopt;

    // Literal addresses need no lookup; names are looked up on a thread of their
    // own, so that neither an abort nor the time limit waits for a slow resolver.
    auto lookUp = [&]() -> std::vector<SocketAddress> {
        std::vector<SocketAddress> literal = resolve(hop->host, hop->port, AI_NUMERICHOST);
        if (!literal.empty())
            return literal;
        struct Lookup {
            bool done = false;
            std::vector<SocketAddress> found;
        };
        auto lookup = std::make_shared<Lookup>();
        try {
            std::thread([lookup, cancellation = cancellation_, host = hop->host, port = hop->port] {
                std::vector<SocketAddress> found = resolve(host, port, AI_ADDRCONFIG);
                std::lock_guard guard(cancellation->lock);
                lookup->found = std::move(found);
                lookup->done = true;
                cancellation->changed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return resolve(hop->host, hop->port, AI_ADDRCONFIG);
        }
        std::unique_lock lock(cancellation_->lock);
        cancellation_->changed.wait_until(lock, deadline, [&] { return lookup->done || aborted(); });
        return lookup->done ? std::move(lookup->found) : std::vector<SocketAddress>{};
    };

    while (!aborted()) {
        if (request.destination.empty() || interfaceUp(request.destination)) {
            if (!hop)
                return std::make_unique<Connection>(Connection{request.destination, std::nullopt});
            for (const SocketAddress& candidate : lookUp())
                if (routeExists(candidate, request.destination))
                    return std::make_unique<Connection>(Connection{request.destination, candidate});
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        std::unique_lock lock(cancellation_->lock);
        cancellation_->changed.wait_until(lock, std::min(now + CONNECTION_RETRY, deadline),
                                          [&] { return aborted(); });
    }
    return nullptr;
}

void HTTPHandler::releaseConnection(int32_t cacheTime)
{
    CURLM* kept = nullptr;
    {
        std::lock_guard guard(cancellation_->lock);
        if (!connection_)
            return; // already released, by an abort
        connection_.reset();
        if (cacheTime > 0 && internet_) {
            kept = internet_;
            internet_ = nullptr;
        }
    }
    if (kept == nullptr)
        return;
    // The request is done with its connection; the session now belongs to the cache.
    curl().easy_cleanup(request_);
    request_ = nullptr;
    SessionCache::instance().keep(kept, cacheTime);
}

} // namespace harklet
