// The posting store on a Redis Cluster, for catalogues past one machine. Each hash's
// postings are one string value (eight bytes each, little-endian), grown by one
// SETRANGE at its known length per hash per batch: a write that is sent twice after a
// lost connection writes the same bytes again, and a batch that fails is cut back to
// the lengths it found. Writes wait until a replica of each master has them.
// The fingerprint parameters and the counts live in metadata keys ("harklet:...").
#pragma once

#include "server/store/PostingStore.h"
#include "server/store/redis/RedisCluster.h"

#include <memory>
#include <string>
#include <vector>

namespace harklet::server {

// "redis://HOST:PORT[,HOST:PORT...][?timeout_ms=N&attempts=N]"
struct RedisStoreAddress {
    std::vector<NodeAddress> seeds;
    RedisCluster::Options options;
};

bool isRedisStoreAddress(const std::string& address);
bool parseRedisStoreAddress(const std::string& address, RedisStoreAddress& parsed, std::string& error);

class RedisPostingStore final : public PostingStore {
public:
    // Throws StoreError as openStore describes.
    RedisPostingStore(const std::string& address, const FingerprintParams& params, StoreAccess access);
    ~RedisPostingStore() override;

    void appendBatch(std::span<const HashPostings> batch) override;
    void lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const override;
    // One script run per key: a list longer than the limit is answered with its
    // length alone. All keys of a query still go in one call, a pipeline per node.
    void lookupUpTo(std::span<const uint32_t> hashes, uint64_t maxPostings,
                    const PostingsCallback& callback) const override;
    void removeTracks(std::span<const uint32_t> tracks) override;
    StoreCounts counts() const override;
    void forEach(const PostingsCallback& callback) const override;
    std::optional<std::string> getMeta(const std::string& key) const override;
    void putMeta(const std::string& key, const std::string& value) override;
    std::string describe() const override;

    RedisCluster& cluster() const { return *cluster_; }

private:
    struct Written {
        std::string key;
        long long length; // before the batch
    };

    enum class Size { QUERY, BULK };
    void run(const std::vector<RedisCommand>& commands, std::vector<Reply>& replies, Durability durability,
             const char* what, Size size = Size::BULK) const;
    // `maxPostings` none: every list whole.
    void lookupWithin(std::span<const uint32_t> hashes, const PostingsCallback& callback, Size size,
                      std::optional<uint64_t> maxPostings = {}) const;
    [[noreturn]] void undo(const std::vector<Written>& written, const std::string& failure);
    std::vector<uint32_t> allHashes() const;
    void readCounts(uint64_t& postings, uint64_t& hashes) const;
    RedisCommand countsCommand(uint64_t postings, uint64_t hashes) const;

    std::string address_;
    StoreAccess access_;
    std::unique_ptr<RedisCluster> cluster_;
    // The writer's counts, written back absolutely with each batch.
    uint64_t postings_ = 0;
    uint64_t hashes_ = 0;
    std::string upToDigest_; // SHA-1 of the stop-limited lookup's script; empty: send it whole
};

} // namespace harklet::server
