// The raw loopback server of the network tests: one thread accepts, one thread
// serves each connection, and a pipe wakes them all when the server stops.
#include "tests/net/LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace harklet::test {

namespace {

// Runs a scripted HTTP peer on loopback sockets. The accept thread gives each connection a worker,
// which collects a request's head and body, records it under lock_, writes the scripted reply and
// then loops, closes or holds. Threads wait for input in poll on their socket together with the
// stop pipe, so the destructor can wake them with a single byte. FullBacklog uses the same
// listening helper but does not accept, which leaves a later connect without an answer.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listenOnLoopback(int backlog, uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // The port argument is written only on success.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

// Waits for the socket or the stop pipe; false once the server stops.
bool waitReadable(int socket, int stop)
{
    pollfd fds[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // Stopping wins if both are ready. The stop byte is not read from the pipe, so the pipe stays
    // readable for every waiting thread.
    return !(fds[1].revents & POLLIN);
}

bool sendAll(int socket, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone into an
        // error instead of a SIGPIPE, which would by default end the test process.
        ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

size_t contentLength(const std::string& head)
{
    std::string lower = head;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:". stoul skips the space and stops at the carriage
    // return, so " 180096\r\n" gives 180096. A head without this header counts as having no body.
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
}

} // namespace

LoopbackServer::LoopbackServer(Script script) : script_(std::move(script))
{
    listener_ = listenOnLoopback(16, port_);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        stopPipe_[0] = stopPipe_[1] = -1;
    // Started last, since the thread uses the listener and the stop pipe at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    (void)::write(stopPipe_[1], "x", 1);
    // The acceptor is joined first because it alone adds to workers_; the descriptors are closed
    // once no thread uses them.
    acceptor_.join();
    for (std::thread& worker : workers_)
        worker.join();
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string LoopbackServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

int LoopbackServer::connections() const
{
    std::lock_guard guard(lock_);
    return connections_;
}

std::vector<ReceivedRequest> LoopbackServer::requests() const
{
    std::lock_guard guard(lock_);
    return requests_;
}

bool LoopbackServer::waitForRequests(size_t count, int milliseconds) const
{
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return requests_.size() >= count; });
}

std::string LoopbackServer::reply(int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void LoopbackServer::acceptLoop()
{
    while (waitReadable(listener_, stopPipe_[0])) {
        int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        std::lock_guard guard(lock_);
        ++connections_;
        workers_.emplace_back([this, socket] {
            serve(socket);
            ::close(socket);
        });
    }
}

bool LoopbackServer::readSome(int socket, std::string& buffer)
{
    if (!waitReadable(socket, stopPipe_[0]))
        return false;
    char chunk[65536];
    ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer.append(chunk, size_t(n));
    return true;
}

void LoopbackServer::serve(int socket)
{
    std::string buffer;
    while (script_.readRequests) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!readSome(socket, buffer))
                return;
        // end + 2 keeps the line end of the last header, and end + 4 below also removes the empty
        // line. Bytes beyond the body stay in buffer for the next request.
        ReceivedRequest request{buffer.substr(0, end + 2), contentLength(buffer.substr(0, end + 2))};
        buffer.erase(0, end + 4);
        while (buffer.size() < request.bodySize)
            if (!readSome(socket, buffer))
                return;
        buffer.erase(0, request.bodySize);
        {
            // Recorded before the reply goes out, so a client that has its reply finds the request
            // in requests().
            std::lock_guard guard(lock_);
            requests_.push_back(request);
        }
        changed_.notify_all();
        if (!script_.reply.empty() && !sendAll(socket, script_.reply))
            return;
        if (script_.after == After::CLOSE)
            return;
        if (script_.after == After::HOLD)
            break;
    }
    // Held: the peer waits for bytes that never come until the server stops.
    if (!script_.readRequests) {
        // Waits for the stop alone and reads nothing, so a large upload fills the socket buffers
        // and blocks the client.
        pollfd stop{stopPipe_[0], POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0) {
        }
        return;
    }
    std::string ignored;
    // Discards input until the client closes or the server stops.
    while (readSome(socket, ignored))
        ignored.clear();
}

uint16_t closedPort()
{
    uint16_t port = 0;
    int fd = listenOnLoopback(1, port);
    ::close(fd);
    return port;
}

FullBacklog::FullBacklog()
{
    listener_ = listenOnLoopback(0, port_);
    // Connect until one handshake is left unanswered: the queue is then full.
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address = loopback(port_);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(fd);
        // The connect does not block, so poll tells its outcome: 0 after 200 ms means the
        // handshake got no answer. The sockets stay open in fillers_ to keep the queue full.
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, 200) == 0)
            break;
    }
}

FullBacklog::~FullBacklog()
{
    for (int fd : fillers_)
        ::close(fd);
    ::close(listener_);
}

} // namespace harklet::test
