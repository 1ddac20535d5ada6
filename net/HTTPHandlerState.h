// What an HTTPHandler's header keeps opaque: libcurl's handles, the connection
// that set-up found and what waiting set-ups sleep on. Only the sources in net/
// that implement the handler include this.
#pragma once

#include "net/HTTPHandler.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace harklet {

struct HTTPHandler::Handles {
    // The client session: its connection cache outlives the handler when the
    // connection is released with a linger time. It and connection_ change only
    // under the cancellation lock, since abort() reaches them from another thread.
    CURLM* internet = nullptr;
    // The server address; it also carries the request target.
    CURLU* address = nullptr;
    CURL* request = nullptr;
    curl_slist* headers = nullptr;
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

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

} // namespace harklet
