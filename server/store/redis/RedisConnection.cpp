// Non-blocking sockets under poll(); RESP is written here, parsed by hiredis's reader.
#include "server/store/redis/RedisConnection.h"

#include <hiredis/read.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace harklet::server {

namespace {

using CreateArray = void* (*)(const redisReadTask*, int);
// Set once, while createReplyReader builds its static table, so it is in place before any reader
// can call createBoundedArray.
CreateArray plainCreateArray = nullptr;

void* createBoundedArray(const redisReadTask* task, int elements)
{
    // A null object is a failed reply (hiredis calls it out of memory).
    if (elements > MAX_REPLY_ELEMENTS)
        return nullptr;
    return plainCreateArray(task, elements);
}

} // namespace

redisReader* createReplyReader()
{
    // hiredis's own functions, but for arrays: it makes an array's table of
    // elements as soon as it has read the header, before any element
    // arrives, so "*1234567890" alone would cost 9.9 GB.
    static redisReplyObjectFunctions functions = [] {
        // This reader lives only long enough for its function table to be copied.
        redisReader* plain = redisReaderCreate();
        redisReplyObjectFunctions f = *plain->fn;
        redisReaderFree(plain);
        // The original must be saved before the next line replaces it, or createBoundedArray would
        // end up calling itself.
        plainCreateArray = f.createArray;
        f.createArray = createBoundedArray;
        return f;
    }();
    // The reader keeps a pointer to the table rather than a copy, which is why the table is
    // static.
    return redisReaderCreateWithFunctions(&functions);
}

bool parseNodeAddress(std::string_view text, NodeAddress& address)
{
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // A port is required, so "[::1]" is refused and "[::1]:6379" gives host "::1".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splitting at the last colon keeps earlier ones in the host.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so "6379x" is caught by the end
    // check and an empty port by ec. The address is written only after every check has passed.
    if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        return false;
    address.host = std::string(host);
    address.port = value;
    return true;
}

std::unique_ptr<RedisConnection> RedisConnection::start(const NodeAddress& address, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = address.text() + ": " + gai_strerror(rc);
        return nullptr;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = address.text() + ": socket: " + std::strerror(errno);
        freeaddrinfo(found);
        return nullptr;
    }
    const int one = 1;
    // Without this the kernel may hold back a small write until earlier data is acknowledged,
    // which delays short commands.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = connect(fd, found->ai_addr, found->ai_addrlen);
    // Saved at once because freeaddrinfo may change errno.
    const int connectErrno = errno;
    freeaddrinfo(found);
    // EINPROGRESS is the usual result on a non-blocking socket; onEvents later learns how the
    // connect ended.
    if (rc != 0 && connectErrno != EINPROGRESS) {
        error = address.text() + ": connect: " + std::strerror(connectErrno);
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<RedisConnection>(
        new RedisConnection(address, fd, rc == 0 ? State::READY : State::CONNECTING));
}

RedisConnection::RedisConnection(NodeAddress address, int fd, State state)
    : address_(std::move(address)), fd_(fd), state_(state), reader_(createReplyReader())
{
}

RedisConnection::~RedisConnection()
{
    if (fd_ >= 0)
        close(fd_);
    redisReaderFree(reader_);
}

// Appends one command as an array of length-prefixed strings: GET k becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so an argument may hold any bytes, line
// breaks included. Nothing is sent until runPipelines polls the connection.
void RedisConnection::queue(std::span<const std::string_view> args)
{
    out_ += '*';
    out_ += std::to_string(args.size());
    out_ += "\r\n";
    for (std::string_view arg : args) {
        out_ += '$';
        out_ += std::to_string(arg.size());
        out_ += "\r\n";
        out_.append(arg);
        out_ += "\r\n";
    }
    ++awaiting_;
}

void RedisConnection::queue(std::initializer_list<std::string_view> args)
{
    queue(std::span<const std::string_view>(args.begin(), args.size()));
}

// A connection with a reply outstanding must not be reused, since its next user would take that
// late reply as its own answer.
bool RedisConnection::reusable() const { return state_ == State::READY && awaiting_ == 0 && written_ == out_.size(); }

short RedisConnection::pollEvents() const
{
    // A finished connect shows up as writability, and poll reports errors and hang-ups without
    // being asked.
    if (state_ == State::CONNECTING)
        return POLLOUT;
    short events = 0;
    if (written_ < out_.size())
        events |= POLLOUT;
    if (awaiting_ > 0)
        events |= POLLIN;
    return events;
}

// Returns false so that onEvents can end with it directly. The state is final: later onEvents
// calls return false at once.
bool RedisConnection::fail(std::string why)
{
    state_ = State::FAILED;
    error_ = address_.text() + ": " + why;
    return false;
}

bool RedisConnection::onEvents(short revents, std::vector<Reply>& replies)
{
    if (state_ == State::FAILED)
        return false;
    if (state_ == State::CONNECTING) {
        int soError = 0;
        socklen_t length = sizeof soError;
        // SO_ERROR holds the result of the asynchronous connect; writability alone does not mean
        // it succeeded.
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0)
            return fail(std::string("connect: ") + std::strerror(soError));
        if (!(revents & POLLOUT))
            return (revents & (POLLERR | POLLHUP)) ? fail("connect: connection closed") : true;
        // Control goes on to the write below, so the wake-up that completes the connect also sends
        // the first queued bytes.
        state_ = State::READY;
    }
    if ((revents & POLLOUT) && written_ < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process. The send may be partial; written_ remembers where the next
        // one continues.
        const ssize_t n = send(fd_, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail(std::string("write: ") + std::strerror(errno));
        if (n > 0)
            written_ += static_cast<size_t>(n);
        if (written_ == out_.size()) {
            out_.clear();
            written_ = 0;
        }
    }
    // Errors and hang-ups also lead to recv, which reports the cause or the end of the stream.
    if ((revents & (POLLIN | POLLERR | POLLHUP)) && awaiting_ > 0) {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0)
                return fail("the node closed the connection");
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                return fail(std::string("read: ") + std::strerror(errno));
            }
            bytesRead_ += static_cast<uint64_t>(n);
            if (redisReaderFeed(reader_, buffer, static_cast<size_t>(n)) != REDIS_OK)
                return fail("reply buffer: out of memory");
            // A string's bytes are kept until the whole string has arrived.
            if (reader_->len - reader_->pos > MAX_REPLY_BYTES)
                return fail("bad reply: more than " + std::to_string(MAX_REPLY_BYTES >> 20) +
                            " MB not yet a whole reply");
            // A short read suggests the socket is drained. If more bytes arrive, the next poll
            // reports them.
            if (static_cast<size_t>(n) < sizeof buffer)
                break;
        }
        // One read can bring several replies or part of one. A null reply means the rest has not
        // arrived; the reader keeps the partial bytes for the next call.
        while (awaiting_ > 0) {
            void* reply = nullptr;
            if (redisReaderGetReply(reader_, &reply) != REDIS_OK)
                return fail(reader_->err == REDIS_ERR_OOM
                                ? "bad reply: an array of more than " + std::to_string(MAX_REPLY_ELEMENTS) +
                                      " elements, or out of memory"
                                : std::string("bad reply: ") + reader_->errstr);
            if (reply == nullptr)
                break;
            replies.emplace_back(static_cast<redisReply*>(reply));
            --awaiting_;
        }
    }
    return true;
}

// Each pass polls the pending jobs and handles what is ready; a job whose last reply came in is
// marked DONE at the start of the next pass. The jobs only borrow their connections, which must
// outlive the run, and only jobs that start as PENDING are driven.
void runPipelines(std::span<PipelineJob> jobs, Deadline deadline, Completion completion)
{
    using Outcome = PipelineJob::Outcome;
    std::vector<pollfd> fds;
    // Maps each fds entry to its job, since finished jobs are left out: with job 0 done and jobs 1
    // and 2 pending, owners is {1, 2}.
    std::vector<size_t> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        for (size_t i = 0; i < jobs.size(); ++i) {
            PipelineJob& job = jobs[i];
            if (job.outcome != Outcome::PENDING)
                continue;
            if (job.connection->awaiting() == 0) {
                job.outcome = Outcome::DONE;
                // Stopping here leaves at most one newly DONE job, even if several finished in the
                // same poll.
                if (completion == Completion::FIRST_ANSWER)
                    break;
                continue;
            }
            fds.push_back(pollfd{job.connection->fd(), job.connection->pollEvents(), 0});
            owners.push_back(i);
        }
        const bool answered =
            completion == Completion::FIRST_ANSWER &&
            std::any_of(jobs.begin(), jobs.end(), [](const PipelineJob& j) { return j.outcome == Outcome::DONE; });
        if (fds.empty() || answered)
            break;
        // Rounded up so that a remaining 0.4 ms waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative time-out would make poll wait without limit, so an expired deadline skips the
        // call and counts as nothing ready.
        const int ready = left.count() > 0 ? poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            for (size_t i : owners) {
                jobs[i].outcome = Outcome::TIMED_OUT;
                jobs[i].error = jobs[i].connection->address().text() + ": no answer within the time-out";
            }
            break;
        }
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            PipelineJob& job = jobs[owners[k]];
            // A failure ends this job only; the others keep running.
            if (!job.connection->onEvents(fds[k].revents, job.replies)) {
                job.outcome = Outcome::FAILED;
                job.error = job.connection->error();
            }
        }
    }
    // Jobs that lost to the first answer may still have replies on the way, so reusable() stays
    // false for their connections.
    for (PipelineJob& job : jobs) {
        if (job.outcome == Outcome::PENDING && completion == Completion::FIRST_ANSWER) {
            job.outcome = Outcome::TIMED_OUT;
            job.error = job.connection->address().text() + ": not waited for";
        }
    }
}

} // namespace harklet::server
