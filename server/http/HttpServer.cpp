// The HTTP server on Boost.Beast and Boost.Asio, all of it on one network
// thread, so the connection table needs no lock. A connection reads one
// request at a time and answers it before it parses the next, so pipelined
// requests are answered in order; the bytes already received for them wait
// in the connection's buffer. When the server or one address is full, a
// connection not busy with a request is dropped to make room: the oldest
// that has never sent a whole request, else the longest idle kept one.
#include "server/http/HttpServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_set>

namespace harklet::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t BODY_CHUNK = 16 * 1024;
constexpr size_t FILE_CHUNK = 64 * 1024;
constexpr size_t DEFAULT_MAX_CONNECTIONS = 8192;
constexpr auto LINGER = std::chrono::seconds(2);
// Descriptors kept free for files, the index and the log.
constexpr size_t SPARE_DESCRIPTORS = 64;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned byte = 0;
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += text[i] == '+' && plusIsSpace ? ' ' : text[i];
        }
    }
    return out;
}

// The soft limit on open files raised to the hard one, so that the
// connection cap, not the descriptor table, is what bounds connections.
size_t openFilesLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

} // namespace

std::string HttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return {};
}

std::string HttpRequest::param(std::string_view name) const
{
    std::string_view rest = query;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        size_t eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq), true) == name)
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    }
    return {};
}

std::shared_ptr<int> HttpServer::ownFile(int fd)
{
    return std::shared_ptr<int>(new int(fd), [](int* f) {
        if (*f >= 0)
            ::close(*f);
        delete f;
    });
}

class Session;

struct HttpServer::Impl {
    HttpLimits limits;
    Handler handler;
    ErrorPage errorPage;
    Logger logger;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io};
    uint16_t port = 0;
    std::unordered_set<Session*> sessions;
    std::map<std::string, size_t> perAddress;

    void accept();
    // Makes room for one more connection from `address`; false when every
    // connection there is busy with a request.
    bool makeRoom(const std::string& address);
};

// One connection. Its states, in order: waiting for a request's first byte,
// reading headers, reading the body, handled elsewhere, writing the answer.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class State { IDLE, HEADER, BODY, HANDLING, WRITING, CLOSING };

    Session(HttpServer::Impl& server, tcp::socket socket, std::string address)
        : server_(server), stream_(std::move(socket)), address_(std::move(address)),
          buffer_(server.limits.headerBytes + FILE_CHUNK)
    {
    }

    void start()
    {
        server_.sessions.insert(this);
        ++server_.perAddress[address_];
        waitForRequest();
    }

    // Drops the connection now; whatever is pending ends with an error.
    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        server_.sessions.erase(this);
        auto it = server_.perAddress.find(address_);
        if (it != server_.perAddress.end() && --it->second == 0)
            server_.perAddress.erase(it);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    bool evictable() const
    {
        return !closed_ && (state_ == State::IDLE || state_ == State::HEADER || state_ == State::CLOSING);
    }
    // Which of two evictable connections goes first: one closing already,
    // then one that has not yet sent a whole request, then the one waiting longest.
    bool goesBefore(const Session& other) const
    {
        auto rank = [](const Session& s) { return s.state_ == State::CLOSING ? 0 : s.served_ == 0 ? 1 : 2; };
        return rank(*this) != rank(other) ? rank(*this) < rank(other) : since_ < other.since_;
    }
    const std::string& address() const { return address_; }

private:
    void enter(State state)
    {
        state_ = state;
        since_ = Clock::now();
    }

    void waitForRequest()
    {
        enter(State::IDLE);
        if (buffer_.size() > 0) // a pipelined request has begun already
            return readHeader();
        buffer_.shrink_to_fit();
        stream_.expires_after(served_ == 0 ? server_.limits.headerDeadline : server_.limits.idle);
        stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec)
                return self->close();
            self->buffer_.commit(n);
            self->readHeader();
        });
    }

    void readHeader()
    {
        enter(State::HEADER);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.headerBytes));
        parser_->body_limit(server_.limits.bodyBytes);
        stream_.expires_after(server_.limits.headerDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->headerRead(ec); });
    }

    void headerRead(beast::error_code ec)
    {
        if (ec == http::error::header_limit)
            return refuse(431);
        if (ec == http::error::body_limit)
            return refuse(413);
        if (ec == beast::error::timeout && buffer_.size() > 0)
            return refuse(408);
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset)
            return close();
        if (ec)
            return refuse(400);
        auto& message = parser_->get();
        if (static_cast<size_t>(std::distance(message.begin(), message.end())) > server_.limits.headerFields)
            return refuse(431);
        request_ = HttpRequest{};
        request_.method = std::string(message.method_string());
        beast::string_view rawTarget = message.target();
        std::string_view target(rawTarget.data(), rawTarget.size());
        size_t question = target.find('?');
        request_.path = percentDecode(target.substr(0, question), false);
        if (question != std::string_view::npos)
            request_.query = std::string(target.substr(question + 1));
        request_.remoteAddress = address_;
        for (const auto& field : message)
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        version_ = message.version();
        keepAlive_ = message.keep_alive();
        head_ = message.method() == http::verb::head;

        enter(State::BODY);
        stream_.expires_after(server_.limits.bodyDeadline);
        if (parser_->is_done())
            return handle();
        beast::string_view expect = message[http::field::expect];
        if (equalsIgnoringCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
            static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            return asio::async_write(stream_, asio::buffer(CONTINUE),
                                     [self = shared_from_this()](beast::error_code e, size_t) {
                                         if (e)
                                             return self->close();
                                         self->readBody();
                                     });
        }
        readBody();
    }

    // The body grows with the bytes that arrive, never with what the headers claim.
    void readBody()
    {
        if (!chunk_) {
            chunk_ = std::make_unique<std::array<char, BODY_CHUNK>>();
            // Reads as large as a chunk, not the few hundred bytes the header needed.
            buffer_.reserve(std::min(buffer_.max_size(), buffer_.size() + FILE_CHUNK));
        }
        parser_->get().body().data = chunk_->data();
        parser_->get().body().size = chunk_->size();
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::need_buffer)
                ec = {};
            auto& body = self->parser_->get().body();
            self->request_.body.append(self->chunk_->data(), self->chunk_->size() - body.size);
            if (ec == http::error::body_limit)
                return self->refuse(413);
            if (ec == beast::error::timeout)
                return self->refuse(408);
            if (ec == asio::error::operation_aborted || ec == asio::error::eof || ec == http::error::partial_message ||
                ec == asio::error::connection_reset)
                return self->close();
            if (ec)
                return self->refuse(400);
            if (!self->parser_->is_done())
                return self->readBody();
            self->handle();
        });
    }

    void handle()
    {
        chunk_.reset();
        parser_.reset();
        enter(State::HANDLING);
        stream_.expires_never();
        started_ = Clock::now();
        // The handler takes the request; what the log line needs stays here.
        HttpRequest request = std::move(request_);
        request_ = HttpRequest{request.method, request.path, request.query, request.remoteAddress, {}, {}};
        auto self = shared_from_this();
        server_.handler(std::move(request), [self](HttpResponse response) {
            asio::post(self->stream_.get_executor(),
                       [self, response = std::move(response)]() mutable { self->send(std::move(response)); });
        });
    }

    // A request the server answers itself; the connection closes after it,
    // since what follows in it cannot be trusted to start a request.
    void refuse(int status)
    {
        if (request_.method.empty() && parser_ && parser_->is_header_done()) {
            beast::string_view method = parser_->get().method_string(), target = parser_->get().target();
            request_.method = std::string(method);
            request_.path =
                percentDecode(std::string_view(target.data(), target.size()).substr(0, target.find('?')), false);
        }
        request_.remoteAddress = address_;
        chunk_.reset();
        parser_.reset();
        keepAlive_ = false;
        started_ = Clock::now();
        send(server_.errorPage(status));
    }

    void send(HttpResponse response)
    {
        if (closed_) {
            server_.logger(request_, response, elapsedMs());
            return;
        }
        enter(State::WRITING);
        ++served_;
        // However many requests a connection carries: each is bounded in time.
        bool keep = keepAlive_;
        response_ = std::move(response);
        answer_.emplace();
        answer_->version(version_ ? version_ : 11);
        answer_->result(static_cast<unsigned>(response_.status));
        answer_->set(http::field::content_type, response_.contentType);
        for (const auto& [name, value] : response_.headers)
            answer_->insert(name, value);
        answer_->keep_alive(keep);
        left_ = response_.file ? response_.fileLength : response_.body.size();
        answer_->content_length(left_);
        answer_->body().data = nullptr;
        answer_->body().more = true;
        if (head_)
            left_ = 0;
        keep_ = keep;
        serializer_.emplace(*answer_);
        stream_.expires_after(server_.limits.writeDeadline);
        http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->finish(false);
            self->writeBody();
        });
    }

    void writeBody()
    {
        if (head_)
            return finish(true);
        auto& body = answer_->body();
        if (!response_.file) {
            body.data = response_.body.data();
            body.size = response_.body.size();
            body.more = false;
            left_ = 0;
        } else {
            if (!fileChunk_)
                fileChunk_ = std::make_unique<std::array<char, FILE_CHUNK>>();
            size_t want = static_cast<size_t>(std::min<uint64_t>(left_, FILE_CHUNK));
            ssize_t n =
                want ? ::pread(*response_.file, fileChunk_->data(), want, static_cast<off_t>(response_.fileOffset)) : 0;
            if (n < 0 || (n == 0 && want > 0))
                return finish(false); // the file shrank under us: the length sent cannot be kept
            response_.fileOffset += static_cast<uint64_t>(n);
            left_ -= static_cast<uint64_t>(n);
            body.data = fileChunk_->data();
            body.size = static_cast<size_t>(n);
            body.more = left_ > 0;
        }
        http::async_write(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::need_buffer)
                return self->writeBody();
            if (ec)
                return self->finish(false);
            self->finish(true);
        });
    }

    void finish(bool written)
    {
        serializer_.reset();
        answer_.reset();
        fileChunk_.reset();
        server_.logger(request_, response_, elapsedMs());
        response_ = HttpResponse{};
        request_ = HttpRequest{};
        if (!written)
            return close();
        if (!keep_)
            return linger();
        waitForRequest();
    }

    // After the last answer, what the client still sends is read and thrown
    // away for a moment before the close: closing with unread bytes would
    // reset the connection and could destroy the answer before the client
    // reads it (a refused upload's 413 among them).
    void linger()
    {
        enter(State::CLOSING);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(LINGER);
        discard();
    }

    void discard()
    {
        static std::array<char, 4096> sink; // never read: one network thread writes it
        stream_.async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->close();
            self->discard();
        });
    }

    double elapsedMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - started_).count(); }

    HttpServer::Impl& server_;
    beast::tcp_stream stream_;
    std::string address_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::unique_ptr<std::array<char, BODY_CHUNK>> chunk_;
    HttpRequest request_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool head_ = false;
    HttpResponse response_;
    std::optional<http::response<http::buffer_body>> answer_;
    std::optional<http::response_serializer<http::buffer_body>> serializer_;
    std::unique_ptr<std::array<char, FILE_CHUNK>> fileChunk_;
    uint64_t left_ = 0;
    bool keep_ = false;
    unsigned served_ = 0;
    State state_ = State::IDLE;
    Clock::time_point since_ = Clock::now();
    Clock::time_point started_ = Clock::now();
    bool closed_ = false;
};

bool HttpServer::Impl::makeRoom(const std::string& address)
{
    bool fullHere = perAddress.count(address) && perAddress[address] >= limits.perAddress;
    bool full = sessions.size() >= limits.maxConnections;
    if (!full && !fullHere)
        return true;
    Session* oldest = nullptr;
    for (Session* s : sessions)
        if (s->evictable() && (!fullHere || s->address() == address) && (!oldest || s->goesBefore(*oldest)))
            oldest = s;
    if (!oldest)
        return false;
    oldest->close();
    return makeRoom(address);
}

void HttpServer::Impl::accept()
{
    acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors or memory for a moment: retry shortly rather than spin.
            acceptPause.expires_after(std::chrono::milliseconds(50));
            acceptPause.async_wait([this](beast::error_code e) {
                if (!e)
                    accept();
            });
            return;
        }
        beast::error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        asio::ip::address address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        std::string text = ignored ? std::string("-") : address.to_string();
        if (makeRoom(text)) {
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(*this, std::move(socket), text)->start();
        } else {
            socket.close(ignored);
        }
        accept();
    });
}

HttpServer::HttpServer(HttpLimits limits, Handler handler, ErrorPage errorPage, Logger logger)
    : impl_(std::make_unique<Impl>())
{
    size_t files = openFilesLimit();
    if (limits.maxConnections == 0)
        limits.maxConnections =
            std::min(DEFAULT_MAX_CONNECTIONS, files > 2 * SPARE_DESCRIPTORS ? files - SPARE_DESCRIPTORS : 64);
    impl_->limits = limits;
    impl_->handler = std::move(handler);
    impl_->errorPage = std::move(errorPage);
    impl_->logger = std::move(logger);
}

HttpServer::~HttpServer()
{
    // Sessions are owned by the handlers still queued, and go with them
    // when the io_context is destroyed.
    stop();
}

bool HttpServer::bind(const std::string& host, uint16_t port, std::string& error)
{
    beast::error_code ec;
    tcp::resolver resolver(impl_->io);
    auto endpoints = resolver.resolve(host.empty() ? "0.0.0.0" : host, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    std::string where = host + ":" + std::to_string(port);
    if (ec || endpoints.empty()) {
        error = "cannot listen on " + where + ": " + (ec ? ec.message() : std::string("no such address"));
        return false;
    }
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Only lets a restarted server reuse a port whose old connections linger;
    // a port another server listens on is still refused.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + where + ": " +
                (ec == asio::error::address_in_use ? std::string("address in use (is another server running?)")
                                                   : ec.message());
        beast::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    impl_->port = acceptor.local_endpoint().port();
    return true;
}

uint16_t HttpServer::port() const { return impl_->port; }

const HttpLimits& HttpServer::limits() const { return impl_->limits; }

void HttpServer::run()
{
    if (!impl_->acceptor.is_open())
        return;
    impl_->accept();
    impl_->io.run();
}

void HttpServer::stop() { impl_->io.stop(); }

} // namespace harklet::server
