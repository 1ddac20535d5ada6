// The catalogue in a real cluster as the indexer and the servers use it:
// pending tracks hidden from matching, duplicate groups that outlive their
// first member, related tracks, covers shared and pruned, ids never reused,
// changes seen by another process; and the lock that lets one index run in.
#include "server/catalogue/RedisCatalogue.h"
#include "server/index/IndexLock.h"
#include "server/store/redis/RedisPostingStore.h"
#include "tests/server/support/RedisClusterHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace harklet::server {
namespace {

TrackInfo info(const std::string& path, const std::string& cover)
{
    return TrackInfo{path, 1000, 1700000000, 180, "Title of " + path, "Band", "", cover};
}

class RedisCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness_ = std::make_unique<test::RedisClusterHarness>();
        HARKLET_REQUIRE_CLUSTER(*harness_);
        store_ =
            std::make_unique<RedisPostingStore>(harness_->storeAddress(), FingerprintParams{}, StoreAccess::READ_WRITE);
    }

    std::unique_ptr<test::RedisClusterHarness> harness_;
    std::unique_ptr<RedisPostingStore> store_;
};

TEST_F(RedisCatalogueTest, TracksGroupsCoversAndIdsBehaveAsInAFolder)
{
    RedisCatalogue c(store_->cluster(), "test cluster");
    const uint32_t a = c.addPending(info("/m/a.flac", "jpeg one"));
    const uint32_t b = c.addPending(info("/m/b.flac", "jpeg one"));
    const uint32_t d = c.addPending(info("/m/d.flac", "jpeg two"));
    EXPECT_EQ(c.groupOf(a), std::nullopt) << "pending";
    c.markComplete({a, b, d});
    c.markComplete({a}); // sent again: counted once
    c.setGroup(d, b);
    EXPECT_EQ(c.groupOf(d), b);
    EXPECT_EQ(c.totals().tracks, 3u);
    EXPECT_DOUBLE_EQ(c.totals().seconds, 540);
    EXPECT_EQ(c.totals().covers, 2u);
    EXPECT_EQ(c.cover(b), "jpeg one");

    std::vector<uint32_t> related;
    for (const Track& t : c.related(b, 10))
        related.push_back(t.id);
    EXPECT_EQ(related, std::vector<uint32_t>{a}) << "its duplicate is not related";
    EXPECT_EQ(c.related(a, 10).size(), 2u);

    // What a reply reads of its track (record, cover, whether it has related
    // tracks) is one round trip.
    const auto before = store_->cluster().stats().pipelines;
    const auto track = c.track(a);
    const bool hasRelated = c.hasRelated(a);
    EXPECT_EQ(store_->cluster().stats().pipelines - before, 1u);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->info.coverJpeg, "jpeg one");
    EXPECT_TRUE(hasRelated);

    // A group keeps going under its next member when its first one leaves.
    c.remove(b);
    EXPECT_EQ(c.groupOf(d), d);
    EXPECT_EQ(c.track(b), std::nullopt);
    c.remove(d);
    EXPECT_FALSE(c.hasRelated(a)) << "the only track by its artist";
    c.pruneCovers();
    EXPECT_EQ(c.totals().covers, 1u);
    EXPECT_EQ(c.totals().tracks, 1u);
    EXPECT_EQ(c.cover(a), "jpeg one");

    // The same path again replaces the track under a new id.
    const uint32_t again = c.addPending(info("/m/a.flac", ""));
    EXPECT_GT(again, d);
    EXPECT_EQ(c.track(a), std::nullopt);
    const auto stamps = c.stamps();
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].id, again);
    EXPECT_EQ(stamps[0].state, TrackState::PENDING);
    EXPECT_EQ(c.totals().tracks, 0u);
    c.pruneCovers();
    EXPECT_EQ(c.totals().covers, 0u);
}

TEST_F(RedisCatalogueTest, RelatedTracksAreFoundAmongManyOfTheSameArtist)
{
    // More tracks by one artist than one step of the set's walk: all but one
    // are duplicates of the first or still pending.
    RedisCatalogue c(store_->cluster(), "test cluster");
    const uint32_t first = c.addPending(info("/m/first.flac", ""));
    std::vector<uint32_t> complete{first};
    for (int i = 0; i < 300; ++i) {
        const uint32_t id = c.addPending(info("/m/" + std::to_string(i) + ".flac", ""));
        if (i % 3 != 0) {
            c.setGroup(id, first);
            complete.push_back(id);
        }
    }
    c.markComplete(complete);
    EXPECT_FALSE(c.hasRelated(first));
    EXPECT_TRUE(c.related(first, 10).empty());
    const uint32_t other = c.addPending(info("/m/other.flac", ""));
    c.markComplete({other});
    EXPECT_TRUE(c.hasRelated(first));
    EXPECT_TRUE(c.hasRelated(complete.back())) << "a duplicate of the first has the other too";
    c.remove(other);
    EXPECT_FALSE(c.hasRelated(first));
}

TEST_F(RedisCatalogueTest, AnotherProcessSeesCompletedAndRegroupedTracks)
{
    RedisCatalogue indexer(store_->cluster(), "test cluster");
    RedisPostingStore other(harness_->storeAddress(), FingerprintParams{}, StoreAccess::READ_ONLY);
    RedisCatalogue server(other.cluster(), "test cluster");
    const uint32_t a = indexer.addPending(info("/m/a.flac", ""));
    const uint32_t b = indexer.addPending(info("/m/b.flac", ""));
    EXPECT_EQ(server.groupOf(b), std::nullopt);
    indexer.markComplete({a, b});
    EXPECT_EQ(server.groupOf(b), b) << "a miss asks the cluster";
    indexer.setGroup(b, a);
    EXPECT_TRUE(test::RedisClusterHarness::waitUntil([&] { return server.groupOf(b) == a; }, std::chrono::seconds(60)));
    indexer.remove(a);
    EXPECT_TRUE(test::RedisClusterHarness::waitUntil([&] { return server.groupOf(b) == b; }, std::chrono::seconds(60)));
}

TEST_F(RedisCatalogueTest, OneIndexRunAtATimeAndALockThatOutlivesItsExpiryWhileHeld)
{
    const std::chrono::milliseconds expiry(2000);
    {
        ClusterIndexLock first(store_->cluster(), "test cluster", expiry);
        std::this_thread::sleep_for(expiry * 3 / 2); // renewed meanwhile
        try {
            ClusterIndexLock second(store_->cluster(), "test cluster", expiry);
            ADD_FAILURE() << "two index runs at once";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find("another harklet-server index"), std::string::npos) << e.what();
        }
    }
    ClusterIndexLock afterRelease(store_->cluster(), "test cluster", expiry);
}

} // namespace
} // namespace harklet::server
