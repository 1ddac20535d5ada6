// The cluster's lock holds a random token, so that only its holder renews or
// releases it; renewal runs at a third of the expiry.
#include "server/index/IndexLock.h"

#include "server/index/IndexIdentity.h"
#include "server/store/PostingStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace harklet::server {

namespace {

// Keeps two index runs from writing one index at once, by a file lock for a folder and an expiring
// key for a cluster. A lock already held is refused at once instead of waited for, and the object
// returned holds the lock until it is destroyed. The cluster lock also runs a thread that keeps
// pushing the expiry forward. It keeps a reference to the cluster, which must therefore outlive
// it.
constexpr const char* BUSY = "another harklet-server index is adding music to this index; wait for it to end";

// Redis Cluster hashes only the part in braces, so this key shares a slot with any other key
// tagged {catalogue}.
constexpr const char* LOCK_KEY = "harklet:{catalogue}:index-lock";

// Comparing and extending happen in one script, which Redis runs as a unit; as two commands, the
// key could expire and pass to another run in between.
constexpr const char* RENEW = "if redis.call('GET', KEYS[1]) == ARGV[1] then "
                              "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";
constexpr const char* RELEASE = "if redis.call('GET', KEYS[1]) == ARGV[1] then "
                                "return redis.call('DEL', KEYS[1]) end return 0";

class FolderLock final : public IndexLock {
public:
    explicit FolderLock(const std::string& path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw StoreError(StoreErrorKind::IO, "cannot make " + path);
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // The destructor does not run for a constructor that throws, so the descriptor is
            // closed here.
            close(fd_);
            throw StoreError(StoreErrorKind::IO, BUSY);
        }
    }
    ~FolderLock() override { close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

RedisCommand lockScript(const char* body, const std::string& token, const std::string& extra = "")
{
    // The "1" is the number of keys: LOCK_KEY becomes KEYS[1], token ARGV[1] and extra, when
    // given, ARGV[2].
    RedisCommand command{{"EVAL", body, "1", LOCK_KEY, token}, 3};
    if (!extra.empty())
        command.args.push_back(extra);
    return command;
}

} // namespace

std::unique_ptr<IndexLock> lockFolderIndex(const std::string& lockFile)
{
    return std::make_unique<FolderLock>(lockFile);
}

ClusterIndexLock::ClusterIndexLock(RedisCluster& cluster, std::string name, std::chrono::milliseconds expiry)
    : cluster_(cluster), token_(newIndexIdentity()), expiry_(expiry)
{
    std::vector<Reply> replies;
    std::string error;
    if (!cluster_.run({RedisCommand{{"SET", LOCK_KEY, token_, "NX", "PX", std::to_string(expiry_.count())}}}, replies,
                      error, Durability::REPLICATED))
        throw StoreError(StoreErrorKind::IO, name + ": cannot take the index lock: " + error);
    // NX makes SET answer nil when the key exists already. The wait is rounded up to whole
    // seconds: 15000 ms gives 15, 15001 ms gives 16.
    if (replies.front()->type == REDIS_REPLY_NIL)
        throw StoreError(StoreErrorKind::IO, "another harklet-server index is adding music to this index, or one "
                                             "that stopped could not release its lock, which then expires within " +
                                                 std::to_string((expiry_.count() + 999) / 1000) +
                                                 " s; wait for it to end");
    if (replies.front()->type == REDIS_REPLY_ERROR)
        throw StoreError(StoreErrorKind::IO, name + ": cannot take the index lock: " +
                                                 std::string(replies.front()->str, replies.front()->len));
    // Started last, so that a throw above leaves no running thread behind.
    renewer_ = std::thread([this] { renew(); });
}

void ClusterIndexLock::renew()
{
    std::unique_lock lock(mutex_);
    while (!stop_.wait_for(lock, expiry_ / 3, [this] { return stopping_; })) {
        // Freed during the call, so that the destructor can set stopping_ without waiting for the
        // network.
        lock.unlock();
        // A renewal that fails is tried again at the next turn, well within the expiry.
        std::vector<Reply> replies;
        std::string error;
        cluster_.run({lockScript(RENEW, token_, std::to_string(expiry_.count()))}, replies, error);
        lock.lock();
    }
}

ClusterIndexLock::~ClusterIndexLock()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    // Joined before the release, so that no renewal is under way when the key is deleted.
    renewer_.join();
    std::vector<Reply> replies;
    std::string error;
    cluster_.run({lockScript(RELEASE, token_)}, replies, error); // else it expires
}

} // namespace harklet::server
