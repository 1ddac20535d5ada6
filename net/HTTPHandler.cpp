// HTTPHandler's life and its public operations. The rest is in the files named
// for each step: HTTPAddress (the address and its proxy), HTTPConnection (the
// connection set-up), ConnectionCache (sessions kept for reuse) and HTTPTransfer
// (the exchange itself and abort).
#include "net/HTTPHandler.h"

#include "net/CurlLibrary.h"
#include "net/HTTPHandlerState.h"

#include <memory>
#include <new>

namespace harklet {

HTTPHandler::HTTPHandler(platform::Instance instance, platform::Window* window)
    : handles_(std::make_unique<Handles>()), instance_(instance), window_(window),
      cancellation_(std::make_shared<Cancellation>())
{
}

HTTPHandler::~HTTPHandler()
{
    // A handle held means the library is loaded; a handler that never made
    // one must not load it here.
    if (handles_->request) {
        if (handles_->internet)
            curl().multi_remove_handle(handles_->internet, handles_->request);
        curl().easy_cleanup(handles_->request);
    }
    if (handles_->headers)
        curl().slist_free_all(handles_->headers);
    if (handles_->address)
        curl().url_cleanup(handles_->address);
    // A connection still held is released with no caching: closing the session
    // closes its connections.
    connection_.reset();
    if (handles_->internet)
        curl().multi_cleanup(handles_->internet);
}

int32_t HTTPHandler::open()
{
    // The client takes over a session that an earlier exchange released with a
    // linger time, if one is left, so that its connection can be reused.
    if (handles_->internet == nullptr && !acquireSession())
        return HTTP_OPEN_FAILED;
    if (!body_) {
        body_.reset(new (std::nothrow) char[HTTP_BODY_LIMIT + 1]);
        if (!body_)
            return HTTP_NO_MEMORY;
        body_[0] = '\0';
    }
    return HTTP_SUCCESS;
}

int32_t HTTPHandler::get(const char* url) { return request(Method::GET, url, nullptr, 0); }

int32_t HTTPHandler::post(const char* url, const void* data, uint32_t length)
{
    return request(Method::POST, url, data, length);
}

} // namespace harklet
