// The catalogue of a Redis Cluster index, kept in the same cluster as its
// postings so that any number of servers share it and no machine holds a file
// of it. Every track record, its cover (under the SHA-1 of its bytes, shared by
// the tracks that have the same one), the path lookup, the artist, album and
// duplicate group sets and the counters live under one hash tag, in one slot:
// each change is one server-side script, atomic and safe to send twice, and a
// reply's reads of its track (record, cover, a related track) are one script,
// one round trip to one node. The price: the catalogue is on one master (and
// its replica), about 5.5 KB per track with a cover of its own.
#pragma once

#include "server/catalogue/Catalogue.h"
#include "server/store/redis/RedisCluster.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace harklet::server {

class RedisCatalogue final : public Catalogue {
public:
    // `cluster` is the posting store's and outlives this; `name` is how
    // messages name the cluster. Throws CatalogueError.
    RedisCatalogue(RedisCluster& cluster, std::string name);

    uint32_t addPending(const TrackInfo& info) override;
    void markComplete(const std::vector<uint32_t>& ids) override;
    void setGroup(uint32_t id, uint32_t group) override;
    void remove(uint32_t id) override;
    void pruneCovers() override;
    void restore(const Track& track) override;
    uint64_t markAllPending() override;

    std::optional<Track> track(uint32_t id) const override;
    bool hasTracks() const override;
    std::vector<FileStamp> stamps() const override;
    std::vector<Track> related(uint32_t id, size_t limit) const override;
    bool hasRelated(uint32_t id) const override;
    std::string cover(uint32_t id) const override;
    CatalogueTotals totals() const override;
    std::optional<uint32_t> groupOf(uint32_t id) const override;

    std::optional<std::string> getMeta(const std::string& key) const override;
    void putMeta(const std::string& key, const std::string& value) override;
    // Each change is atomic on its own; a batch of them is not: an index run
    // cut short leaves PENDING tracks, which the next run redoes.
    void transaction(const std::function<void()>& work) override;
    std::string describe() const override;
    uint64_t fileBytes() const override { return 0; }

    // How many changes the catalogue has seen; servers compare it to notice
    // another process's.
    uint64_t version() const;

private:
    std::vector<Reply> run(const std::vector<RedisCommand>& commands, Durability durability, const char* what,
                           std::optional<std::chrono::milliseconds> timeout = {}) const;
    Reply script(const char* body, std::vector<std::string> args, Durability durability, const char* what) const;
    // Drops one track's cached group, or all of them.
    void forgetGroups(std::optional<uint32_t> id) const;

    RedisCluster& cluster_;
    std::string name_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<uint32_t, uint32_t> groups_;
    // How often groups_ lost entries: a group read meanwhile is not cached.
    mutable uint64_t groupsForgotten_ = 0;
    mutable uint64_t version_ = 0;
    mutable std::chrono::steady_clock::time_point versionChecked_{};
};

} // namespace harklet::server
