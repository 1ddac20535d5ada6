// The stop list applied inside the store: a lookup with a limit gets every list
// of at most that many postings whole and no other, alike from an index folder
// and from the cluster; on the cluster a list over the limit never crosses the
// network, and the whole lookup is one round trip to each master (two, once,
// after a node has lost the script, e.g. restarted or promoted).
#include "server/store/lmdb/LmdbStore.h"
#include "server/store/redis/RedisPostingStore.h"
#include "tests/server/support/RedisClusterHarness.h"
#include "tests/server/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <map>

namespace harklet::server {
namespace {

constexpr uint64_t LIMIT = 50;

class StopLimitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<test::RedisClusterHarness>();
        HARKLET_REQUIRE_CLUSTER(*cluster_);
        // 300 hashes over every master; every tenth list is long, one is just at the limit.
        for (uint32_t hash = 1; hash <= 300; ++hash) {
            const uint32_t length = hash == 7 ? LIMIT : hash % 10 == 0 ? 2000 + hash : 1 + hash % 9;
            for (uint32_t k = 0; k < length; ++k)
                lists_[hash * 7919].push_back(makePosting(k + 1, hash));
        }
        lists_.erase(13 * 7919); // a hash without postings
        for (auto& [hash, postings] : lists_)
            hashes_.push_back(hash);
        hashes_.push_back(13 * 7919);
    }

    void fill(PostingStore& store)
    {
        std::vector<HashPostings> batch;
        for (const auto& [hash, postings] : lists_)
            batch.push_back(HashPostings{hash, postings});
        store.appendBatch(batch);
    }

    std::map<uint32_t, std::vector<Posting>> lookUp(const PostingStore& store) const
    {
        std::map<uint32_t, std::vector<Posting>> found;
        store.lookupUpTo(hashes_, LIMIT, [&](uint32_t hash, std::span<const Posting> postings) {
            found[hash].assign(postings.begin(), postings.end());
        });
        return found;
    }

    std::unique_ptr<test::RedisClusterHarness> cluster_;
    test::ScratchFolder folder_;
    std::map<uint32_t, std::vector<Posting>> lists_;
    std::vector<uint32_t> hashes_;
};

TEST_F(StopLimitTest, OnlyListsWithinTheLimitAreReadAndEachMasterOnce)
{
    std::map<uint32_t, std::vector<Posting>> expected;
    uint64_t shortBytes = 0;
    for (const auto& [hash, postings] : lists_)
        if (postings.size() <= LIMIT) {
            expected[hash] = postings;
            shortBytes += postings.size() * sizeof(Posting);
        }

    LmdbStore folder(folder_ / "index", FingerprintParams{}, StoreAccess::READ_WRITE);
    fill(folder);
    EXPECT_EQ(lookUp(folder), expected);

    RedisPostingStore cluster(cluster_->storeAddress(), FingerprintParams{}, StoreAccess::READ_WRITE);
    fill(cluster);
    const size_t masters = cluster.cluster().masters().size();
    for (int round = 0; round < 3; ++round) {
        // Round 1 follows the loss of the script everywhere: the digest is refused
        // and the script sent whole, once.
        const bool resent = round == 1;
        const auto before = cluster.cluster().stats();
        EXPECT_EQ(lookUp(cluster), expected);
        const auto after = cluster.cluster().stats();
        EXPECT_EQ(after.pipelines - before.pipelines, resent ? 2 * masters : masters) << "round " << round;
        // The short lists, with a few bytes of framing per reply, and none of the long ones.
        EXPECT_GE(after.bytesRead - before.bytesRead, shortBytes);
        if (!resent) {
            EXPECT_LT(after.bytesRead - before.bytesRead, shortBytes + 20 * hashes_.size());
        }
        if (round == 0) {
            for (const auto& node : cluster_->nodes())
                cluster_->command(node.port, {"SCRIPT", "FLUSH"});
        }
    }
}

} // namespace
} // namespace harklet::server
