// One index run at a time: a second would take the first one's unfinished
// tracks for leftovers of a killed run. A folder's lock is a file lock, which
// goes with the process; a cluster's is a key that expires unless its holder
// renews it, so a killed run never leaves it behind for longer than that.
#pragma once

#include "server/store/redis/RedisCluster.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace harklet::server {

class IndexLock {
public:
    virtual ~IndexLock() = default;
};

// Both throw StoreError (Io) with one line when another run holds the lock.
std::unique_ptr<IndexLock> lockFolderIndex(const std::string& lockFile);

class ClusterIndexLock final : public IndexLock {
public:
    static constexpr std::chrono::milliseconds EXPIRY{15000};

    ClusterIndexLock(RedisCluster& cluster, std::string name, std::chrono::milliseconds expiry = EXPIRY);
    ~ClusterIndexLock() override;
    ClusterIndexLock(const ClusterIndexLock&) = delete;
    ClusterIndexLock& operator=(const ClusterIndexLock&) = delete;

private:
    void renew();

    RedisCluster& cluster_;
    const std::string token_;
    const std::chrono::milliseconds expiry_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread renewer_;
};

} // namespace harklet::server
