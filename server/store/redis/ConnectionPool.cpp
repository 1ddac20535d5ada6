// Connections are kept per node by the node's "HOST:PORT".
#include "server/store/redis/ConnectionPool.h"

namespace harklet::server {

std::unique_ptr<RedisConnection> ConnectionPool::acquire(const NodeAddress& node, std::string& error)
{
    {
        std::lock_guard lock(mutex_);
        auto& idle = idle_[node.text()];
        if (!idle.empty()) {
            // Takes the connection given back last; the caller owns it until it calls release().
            auto connection = std::move(idle.back());
            idle.pop_back();
            return connection;
        }
    }
    // The lock is released by now, so starting a connection holds up no other caller.
    return RedisConnection::start(node, error);
}

void ConnectionPool::release(std::unique_ptr<RedisConnection> connection)
{
    if (!connection || !connection->reusable())
        return;
    std::lock_guard lock(mutex_);
    auto& idle = idle_[connection->address().text()];
    // With 64 already idle, the connection is not moved and is destroyed on return.
    if (idle.size() < KEPT_PER_NODE)
        idle.push_back(std::move(connection));
}

} // namespace harklet::server
