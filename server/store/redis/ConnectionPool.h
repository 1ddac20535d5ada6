// Idle connections to the nodes of a cluster, kept for the next call: a call
// takes one per node it talks to and gives it back when the connection is fit to
// be used again (connected, nothing outstanding). Thread-safe.
#pragma once

#include "server/store/redis/RedisConnection.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harklet::server {

class ConnectionPool {
public:
    // At most this many idle connections are kept per node.
    static constexpr size_t KEPT_PER_NODE = 64;

    // An idle connection to `node`, or a new one; null with `error` when none can be made.
    std::unique_ptr<RedisConnection> acquire(const NodeAddress& node, std::string& error);
    // Keeps `connection` for later when it is reusable; drops it otherwise.
    void release(std::unique_ptr<RedisConnection> connection);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<RedisConnection>>> idle_;
};

} // namespace harklet::server
