// The exchange itself, on libcurl's multi interface: one transfer per request,
// polled so that abort() can wake it at any step, with the request's headers
// and the callbacks that read the status and the body.
#include "net/HTTPHandler.h"

#include "net/CurlLibrary.h"
#include "net/HTTPAddress.h"
#include "net/HTTPHandlerState.h"

#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace harklet {

namespace {

// libcurl shortens this wait whenever one of its own timers is due sooner.
constexpr int POLL_MILLISECONDS = 1000;

const char* const GET_ACCEPT = "Accept: application/octet-stream, text/plain, text/html, image/jpeg";
const char* const POST_ACCEPT = "Accept: application/octet-stream, text/plain, text/html";

// One Accept header with the types in order. The POST carries no content
// type, and the body goes out at once instead of after a 100-continue wait.
// False when memory runs out; the lines added so far stay for the owner to free.
bool addHeaders(curl_slist*& headers, bool post)
{
    const char* const lines[] = {post ? POST_ACCEPT : GET_ACCEPT, "Content-Type:", "Expect:"};
    const size_t lineCount = post ? 3 : 1;
    for (size_t i = 0; i < lineCount; ++i) {
        curl_slist* grown = curl().slist_append(headers, lines[i]);
        if (grown == nullptr)
            return false;
        headers = grown;
    }
    return true;
}

} // namespace

// The steps of get and post. libcurl connects only when the transfer runs, so
// the request is created (5) before connecting (4), which fails inside the transfer.
int32_t HTTPHandler::request(Method method, const char* url, const void* data, uint32_t length)
{
    // The program's time-outs follow this exchange in real time.
    platform::RealWork inFlight;
    if (!body_ || aborted())
        return HTTP_NOT_OPEN;
    // After a successful exchange the session went to the cache with its connection.
    if (handles_->internet == nullptr && !acquireSession())
        return HTTP_NOT_OPEN;
    if (!setupConnection(url))
        return HTTP_NOT_OPEN;

    curl().url_cleanup(handles_->address);
    handles_->address = splitAddress(url, nullptr);
    if (handles_->address == nullptr)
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
    if (handles_->request) {
        curl().multi_remove_handle(handles_->internet, handles_->request);
        curl().easy_cleanup(handles_->request);
    }
    curl().slist_free_all(handles_->headers);
    handles_->headers = nullptr;
    handles_->request = curl().easy_init();
    if (handles_->request == nullptr)
        return false;

    if (!addHeaders(handles_->headers, method == Method::POST))
        return false;

    bool good = true;
    auto set = [&](CURLoption option, auto value) {
        good = good && curl().easy_setopt(handles_->request, option, value) == CURLE_OK;
    };
    set(CURLOPT_CURLU, handles_->address);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, HTTP_USER_AGENT);
    set(CURLOPT_HTTPHEADER, handles_->headers);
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
    if (curl().multi_add_handle(handles_->internet, handles_->request) != CURLM_OK)
        return HTTP_REQUEST_FAILED;

    bool finished = false;
    CURLcode result = CURLE_OK;
    while (!aborted()) {
        int running = 0;
        if (curl().multi_perform(handles_->internet, &running) != CURLM_OK)
            break;
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(handles_->internet, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handles_->request) {
                finished = true;
                result = message->data.result;
            }
        }
        // A full buffer ends the read: the rest of a longer body is never fetched.
        if (finished || bodyFull_)
            break;
        if (curl().multi_poll(handles_->internet, nullptr, 0, POLL_MILLISECONDS, nullptr) != CURLM_OK)
            break;
    }
    curl_off_t uploaded = 0;
    curl().easy_getinfo(handles_->request, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // Leaving early closes the connection; a finished one stays in the session.
    curl().multi_remove_handle(handles_->internet, handles_->request);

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
    curl().easy_getinfo(self->handles_->request, CURLINFO_RESPONSE_CODE, &code);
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

void HTTPHandler::abort()
{
    std::lock_guard guard(cancellation_->lock);
    if (abortRequested_.exchange(true, std::memory_order_acq_rel))
        return;
    // Released with no caching: the session is closed with the handler, never kept.
    connection_.reset();
    // A transfer in curl_multi_poll wakes now; one about to poll returns at once.
    if (handles_->internet)
        curl().multi_wakeup(handles_->internet);
    cancellation_->changed.notify_all();
}

} // namespace harklet
