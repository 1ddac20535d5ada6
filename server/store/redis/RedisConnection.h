// One connection to one cluster node, driven without blocking: commands are queued as
// RESP, and runPipelines() moves the bytes of several connections at once under one
// deadline, so that the nodes of a cluster answer side by side and a node that stops
// answering costs no more than the deadline. hiredis parses the replies.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harklet::server {

using Deadline = std::chrono::steady_clock::time_point;

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct NodeAddress {
    std::string host;
    int port = 0;

    std::string text() const { return host + ":" + std::to_string(port); }
    bool operator==(const NodeAddress&) const = default;
};

// "HOST:PORT" (the host may be a name or an address; "[v6]:PORT" too).
bool parseNodeAddress(std::string_view text, NodeAddress& address);

// What one reply may claim: no reply this program asks for comes near
// either (the largest are SCAN's batches of keys and long posting lists).
constexpr int MAX_REPLY_ELEMENTS = 1 << 20;
constexpr size_t MAX_REPLY_BYTES = size_t{512} << 20;

// hiredis's reader, refusing any array of more than MAX_REPLY_ELEMENTS (the
// caller sees REDIS_ERR with err REDIS_ERR_OOM). Free with redisReaderFree.
redisReader* createReplyReader();

class RedisConnection {
public:
    // Begins a connection (the connect finishes inside runPipelines). Null with `error`
    // when the host does not resolve or no socket can be made.
    static std::unique_ptr<RedisConnection> start(const NodeAddress& address, std::string& error);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    void queue(std::span<const std::string_view> args);
    void queue(std::initializer_list<std::string_view> args);

    const NodeAddress& address() const { return address_; }
    // Connected, nothing queued, no reply outstanding: fit to be reused.
    bool reusable() const;

    // Driven by runPipelines.
    int fd() const { return fd_; }
    short pollEvents() const;
    size_t awaiting() const { return awaiting_; }
    // Handles poll's result; appends finished replies. False once the connection failed.
    bool onEvents(short revents, std::vector<Reply>& replies);
    const std::string& error() const { return error_; }
    // Bytes received from the node over the connection's life.
    uint64_t bytesRead() const { return bytesRead_; }

private:
    enum class State { CONNECTING, READY, FAILED };

    RedisConnection(NodeAddress address, int fd, State state);
    bool fail(std::string why);

    NodeAddress address_;
    int fd_ = -1;
    State state_ = State::CONNECTING;
    std::string out_;
    size_t written_ = 0;
    size_t awaiting_ = 0;
    uint64_t bytesRead_ = 0;
    redisReader* reader_ = nullptr;
    std::string error_;
};

enum class Completion {
    ALL,          // every job ends (its replies, a failure or the deadline)
    FIRST_ANSWER, // the first job with all its replies ends the run
};

struct PipelineJob {
    RedisConnection* connection = nullptr;
    std::vector<Reply> replies;
    enum class Outcome { PENDING, DONE, FAILED, TIMED_OUT } outcome = Outcome::PENDING;
    std::string error;
};

// Sends what each job's connection has queued and collects all its replies.
void runPipelines(std::span<PipelineJob> jobs, Deadline deadline, Completion completion = Completion::ALL);

} // namespace harklet::server
