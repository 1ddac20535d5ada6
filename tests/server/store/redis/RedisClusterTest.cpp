// The posting store on a real cluster of three masters and three replicas: routing
// against the cluster's own slot numbers, what is appended comes back whole and in
// order, counts, copying order, removal, metadata, parameter refusal, and a batch that
// one node refuses leaving nothing behind on the others.
#include "server/store/redis/KeySlot.h"
#include "server/store/redis/RedisKeys.h"
#include "server/store/redis/RedisPostingStore.h"
#include "tests/server/store/redis/SyntheticPostings.h"
#include "tests/server/support/RedisClusterHarness.h"

#include <gtest/gtest.h>

namespace harklet::server {
namespace {

using test::Lists;
using test::lookupAll;
using test::RedisClusterHarness;
using test::sameLists;
using test::SyntheticBatches;

// The fixture builds a harness for each test, since gtest makes a new fixture object every time.
// The tests lean on that: one of them needs a cluster that holds no index yet, and others compare
// total counts with their own data alone.
class RedisClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<RedisClusterHarness>();
        // After a skip or a fatal failure in SetUp, gtest does not run the test body, so the tests
        // use cluster_ without checking it.
        HARKLET_REQUIRE_CLUSTER(*cluster_);
    }

    std::unique_ptr<RedisClusterHarness> cluster_;
    FingerprintParams params_;
};

TEST_F(RedisClusterTest, SlotsAgreeWithTheCluster)
{
    // The seed is fixed, so a failing key comes up again on the next run.
    std::mt19937 random(3);
    std::vector<std::string> keys{"{user1000}.following", "foo{}{bar}", "foo{{bar}}zap", metaKey(PARAMS_META_KEY),
                                  std::string(COUNTS_KEY)};
    // The mask keeps the hashes to 24 bits, the width of the fingerprint layout (9 + 8 + 7 bits).
    for (int i = 0; i < 300; ++i)
        keys.push_back(postingKey(random() & 0xFFFFFF));
    for (const std::string& key : keys) {
        // CLUSTER KEYSLOT is worked out from the key alone, so any node can answer for every key.
        // For "{user1000}.following" both sides must hash just "user1000".
        const auto reply = cluster_->command(cluster_->nodes()[0].port, {"CLUSTER", "KEYSLOT", key});
        ASSERT_TRUE(reply && reply->type == REDIS_REPLY_INTEGER);
        EXPECT_EQ(keySlot(key), reply->integer) << key;
    }
}

TEST_F(RedisClusterTest, KeepsWhatWasAppended)
{
    const SyntheticBatches data(1, 60, 20, 11);
    {
        // The inner scope closes the writer before the reader opens, so what the reader finds must
        // come from the cluster and not from the writer's memory.
        RedisPostingStore store(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
        for (const Lists& batch : data.batches)
            SyntheticBatches::append(store, batch);
        const StoreCounts counts = store.counts();
        EXPECT_EQ(counts.postings, SyntheticBatches::postingCount(data.all));
        EXPECT_EQ(counts.hashes, data.all.size());
        EXPECT_GT(counts.bytes, counts.postings * sizeof(Posting));
        store.putMeta("catalogue", "tracks.db");
    }

    // A reader in another process sees the same, through any of its nodes.
    const std::string otherNode = "redis://127.0.0.1:" + std::to_string(cluster_->nodes()[4].port);
    RedisPostingStore reader(otherNode, params_, StoreAccess::READ_ONLY);
    EXPECT_TRUE(sameLists(lookupAll(reader, data.all), data.all));
    EXPECT_EQ(reader.getMeta("catalogue"), "tracks.db");
    // A missing name gives nullopt, not an error or an empty string.
    EXPECT_EQ(reader.getMeta("nothing"), std::nullopt);
    EXPECT_THROW(reader.putMeta("catalogue", "x"), StoreError);
    EXPECT_EQ(reader.counts().postings, SyntheticBatches::postingCount(data.all));

    // Every list sits on the master its slot names, so it spreads over all three.
    std::map<int, int> listsPerMaster;
    for (const auto& [hash, postings] : data.all) {
        const std::string key = postingKey(hash);
        const int port = cluster_->masterOfSlot(keySlot(key));
        // This asks the node directly, past the store's routing. A node that does not own the slot
        // would reply with a MOVED error, which fails the integer check below.
        const auto exists = cluster_->command(port, {"EXISTS", key});
        ASSERT_TRUE(exists && exists->type == REDIS_REPLY_INTEGER) << "hash " << hash;
        EXPECT_EQ(exists->integer, 1) << "hash " << hash;
        ++listsPerMaster[port];
    }
    // A port enters the map only when a hash is routed to it, so three entries mean that no master
    // was left without lists.
    EXPECT_EQ(listsPerMaster.size(), 3u);

    // Copying visits every hash once, ascending.
    std::vector<uint32_t> visited;
    Lists copied;
    reader.forEach([&](uint32_t hash, std::span<const Posting> postings) {
        visited.push_back(hash);
        // The postings are copied out here, so nothing depends on the span once the callback has
        // returned.
        copied[hash].assign(postings.begin(), postings.end());
    });
    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
    EXPECT_TRUE(sameLists(copied, data.all));
}

TEST_F(RedisClusterTest, ListsStayAscendingWhenATrackComesBackLater)
{
    RedisPostingStore store(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
    const std::vector<Posting> later{makePosting(9, 10), makePosting(9, 20)};
    const std::vector<Posting> earlier{makePosting(2, 5)};
    // Track 9 goes in first and track 2 second. Plain appending would leave 9, 9, 2, while the
    // expected list is 2, 9, 9.
    for (const auto* postings : {&later, &earlier}) {
        const HashPostings entry{77, *postings};
        store.appendBatch(std::span(&entry, 1));
    }
    const Lists expected{{77, {makePosting(2, 5), makePosting(9, 10), makePosting(9, 20)}}};
    EXPECT_TRUE(sameLists(lookupAll(store, expected), expected));

    // A batch that names a hash twice would lose one of the two: refused whole.
    const std::vector<Posting> more{makePosting(12, 1)};
    // The two entries for 78 are not neighbours, so comparing adjacent entries would miss them.
    // Hash 77 is there to expose a partial write: its list would gain the posting of track 12.
    const HashPostings twice[] = {{78, more}, {77, more}, {78, more}};
    EXPECT_THROW(store.appendBatch(twice), StoreError);
    EXPECT_TRUE(sameLists(lookupAll(store, expected), expected));
    // The lookup above asks only for hash 77. The counts cover 78 as well: still three postings
    // under one hash.
    EXPECT_EQ(store.counts().postings, 3u);
    EXPECT_EQ(store.counts().hashes, 1u);
    EXPECT_EQ(store.counts().postings, 3u);
}

TEST_F(RedisClusterTest, RemovesTracks)
{
    const SyntheticBatches data(1, 30, 30, 5);
    RedisPostingStore store(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
    SyntheticBatches::append(store, data.batches.front());

    const std::vector<uint32_t> removed{3, 17};
    Lists expected;
    // A hash gets an entry only when a posting is kept. One whose postings all belong to tracks 3
    // and 17 is absent from `expected`, so the hash count checked below must drop by it too.
    for (const auto& [hash, postings] : data.all)
        for (Posting p : postings)
            if (postingTrack(p) != 3 && postingTrack(p) != 17)
                expected[hash].push_back(p);
    store.removeTracks(removed);
    // The lookup asks for the hashes of data.all, not of `expected`, so lists that should have
    // been emptied are asked for as well.
    EXPECT_TRUE(sameLists(lookupAll(store, data.all), expected));
    EXPECT_EQ(store.counts().postings, SyntheticBatches::postingCount(expected));
    EXPECT_EQ(store.counts().hashes, expected.size());
}

TEST_F(RedisClusterTest, RefusesOtherParametersAndAnEmptyClusterForReading)
{
    try {
        // This must come before the read-write open below, which leaves the cluster with
        // parameters and would change the error from MISSING.
        RedisPostingStore store(cluster_->storeAddress(), params_, StoreAccess::READ_ONLY);
        FAIL() << "opened a cluster that holds no index";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreErrorKind::MISSING);
    }
    // Nothing is appended, yet the next open is refused for its parameters and not as MISSING:
    // opening for writing is enough to record them.
    RedisPostingStore store(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
    FingerprintParams other = params_;
    other.peakFrames = 10;
    try {
        RedisPostingStore reopened(cluster_->storeAddress(), other, StoreAccess::READ_ONLY);
        FAIL() << "opened an index made with other parameters";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreErrorKind::PARAMS_MISMATCH);
        // The message must name the field that differs, so that a user can tell which setting to
        // change.
        EXPECT_NE(std::string(error.what()).find("peakFrames"), std::string::npos) << error.what();
    }
}

TEST_F(RedisClusterTest, ABatchOneNodeRefusesIsUndoneOnTheOthers)
{
    const SyntheticBatches data(1, 40, 20, 23);
    RedisPostingStore store(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
    // The first batch gives the store contents that undoing the second one must leave intact.
    SyntheticBatches::append(store, data.batches[0]);
    const StoreCounts before = store.counts();

    // A master that holds neither the counts nor the parameters runs out of memory.
    const int countsPort = cluster_->masterOfSlot(keySlot(COUNTS_KEY));
    int refusing = 0;
    // Slots 0, 1000, up to 16000 are sampled until one belongs to another master. If none does,
    // `refusing` stays 0 and the assertion below stops the test.
    for (uint16_t slot = 0; slot < CLUSTER_SLOT_COUNT && refusing == 0; slot += 1000)
        if (const int port = cluster_->masterOfSlot(slot); port != countsPort)
            refusing = port;
    ASSERT_NE(refusing, 0);
    // A limit of one byte is already exceeded, so with no eviction the node refuses writes that
    // need memory.
    ASSERT_EQ(cluster_->text(refusing, {"CONFIG", "SET", "maxmemory", "1"}), "OK");

    try {
        SyntheticBatches::append(store, data.batches[1]);
        FAIL() << "a batch that a node refused was reported as written";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("not applied"), std::string::npos) << error.what();
    }
    // Zero lifts the limit. It is reset before the checks, so they and the second attempt run
    // against a node that takes writes again.
    ASSERT_EQ(cluster_->text(refusing, {"CONFIG", "SET", "maxmemory", "0"}), "OK");

    Lists firstBatch = data.batches[0];
    // The hashes of both batches are looked up but only the first batch is expected, so anything
    // the second left on the other masters shows up, whether as a new list or as extra postings in
    // an old one.
    EXPECT_TRUE(sameLists(lookupAll(store, data.all), firstBatch));
    EXPECT_EQ(store.counts().postings, before.postings);
    EXPECT_EQ(store.counts().hashes, before.hashes);

    // The same batch goes through once the node has room again.
    SyntheticBatches::append(store, data.batches[1]);
    // An exact match also shows that the failed attempt left no postings for the second one to
    // duplicate.
    EXPECT_TRUE(sameLists(lookupAll(store, data.all), data.all));
}

} // namespace
} // namespace harklet::server
