// Setting up a data connection for an exchange: the interface that connNetName
// names, a route to the first hop (the server or its proxy), waited for up to
// 10 seconds; and releasing it, into the connection cache when it may linger.
#include "net/HTTPHandler.h"

#include "net/ConnectionCache.h"
#include "net/CurlLibrary.h"
#include "net/HTTPAddress.h"
#include "net/HTTPHandlerState.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextConversion.h"
#include "platform/device/RealWork.h"

#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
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
constexpr uint32_t NET_NAME_BYTES = 512;

// The interface every exchange must use, if the setting names one.
std::optional<std::string> readNetName()
{
    std::optional<std::u16string> name = readTextSetting(u"connNetName", NET_NAME_BYTES);
    if (!name)
        return std::nullopt;
    return toNarrow(*name);
}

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
        (void)::setsockopt(probe.fd(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), socklen_t(interface.size() + 1));
    }
    return ::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
}

// What the settings ask of the network, read afresh for each set-up, and the
// linger time of the connection.
ConnectionRequest readConnectionRequest(int32_t& lingerTime)
{
    // 3. The destination network: the named interface, if there is one by that
    // name; otherwise routing picks it for the address.
    ConnectionRequest request;
    request.parameters = CONN_PARAM_DESTINATION;
    std::optional<std::string> netName = readNetName();
    if (netName && interfaceExists(*netName))
        request.destination = *netName;

    // 4.
    lingerTime = int32_t(readNumberSetting(u"connLingerTime", 1));

    // 5.
    request.flags = readNumberSetting(u"connFlags", CONN_FLAG_PROXY_HTTP);
    request.priority = readNumberSetting(u"connPriority", CONN_PRIORITY_USER_INTERACTIVE);
    request.exclusive = readNumberSetting(u"connExclusive", 0) != 0;
    request.disabled = false;
    return request;
}

} // namespace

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

    // 3. to 5.
    connectionRequest_ = readConnectionRequest(lingerTime_);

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
        cancellation_->changed.wait_until(lock, std::min(now + CONNECTION_RETRY, deadline), [&] { return aborted(); });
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
        if (cacheTime > 0 && handles_->internet) {
            kept = handles_->internet;
            handles_->internet = nullptr;
        }
    }
    if (kept == nullptr)
        return;
    // The request is done with its connection; the session now belongs to the cache.
    curl().easy_cleanup(handles_->request);
    handles_->request = nullptr;
    keepSession(kept, cacheTime);
}

} // namespace harklet
