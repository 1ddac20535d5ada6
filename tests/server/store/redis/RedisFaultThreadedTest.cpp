// The cluster store under faults, with queries running on another thread the whole
// time: a master killed (its replica takes over), a master restarted, slots migrated
// while queries run, and a master that stops answering. Every answer that comes back
// must be the right one; a failure must be a StoreError, never a wrong list or a hang.
#include "server/store/redis/KeySlot.h"
#include "server/store/redis/RedisKeys.h"
#include "server/store/redis/RedisPostingStore.h"
#include "tests/server/store/redis/SyntheticPostings.h"
#include "tests/server/support/RedisClusterHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace harklet::server {
namespace {

using test::Lists;
using test::lookupAll;
using test::RedisClusterHarness;
using test::sameLists;
using test::SyntheticBatches;
using Clock = std::chrono::steady_clock;

// Runs lookups of random parts of `data` on a thread of its own until stopped, and
// checks each answer against `data`.
class QueryLoad {
public:
    struct Outcome {
        Clock::time_point started;
        bool answered = false;
        bool right = false;
        std::string error;
    };

    QueryLoad(const PostingStore& store, const Lists& data) : store_(store), data_(data)
    {
        for (const auto& [hash, postings] : data)
            hashes_.push_back(hash);
        thread_ = std::thread([this] { run(); });
    }

    ~QueryLoad() { stop(); }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::vector<Outcome> outcomes()
    {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

    // Waits for `count` more right answers (false after `limit`).
    bool awaitAnswers(size_t count, std::chrono::seconds limit)
    {
        const size_t target = rightAnswers_ + count;
        return RedisClusterHarness::waitUntil([&] { return rightAnswers_ >= target; }, limit);
    }

private:
    void run()
    {
        std::mt19937 random(99);
        while (!stopping_) {
            std::vector<uint32_t> query;
            for (int i = 0; i < 200; ++i)
                query.push_back(hashes_[random() % hashes_.size()]);
            Outcome outcome;
            outcome.started = Clock::now();
            try {
                Lists found;
                store_.lookup(query, [&](uint32_t hash, std::span<const Posting> postings) {
                    found[hash].assign(postings.begin(), postings.end());
                });
                outcome.answered = true;
                outcome.right = found.size() <= query.size();
                for (uint32_t hash : query)
                    outcome.right = outcome.right && found.contains(hash) && found[hash] == data_.at(hash);
            } catch (const StoreError& error) {
                outcome.error = error.what();
            }
            if (outcome.right)
                ++rightAnswers_;

            std::lock_guard lock(mutex_);
            outcomes_.push_back(std::move(outcome));
        }
    }

    const PostingStore& store_;
    const Lists& data_;
    std::vector<uint32_t> hashes_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> rightAnswers_{0};
    std::mutex mutex_;
    std::vector<Outcome> outcomes_;
    std::thread thread_;
};

class RedisFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<RedisClusterHarness>();
        HARKLET_REQUIRE_CLUSTER(*cluster_);
        RedisPostingStore writer(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
        for (const Lists& batch : data_.batches)
            SyntheticBatches::append(writer, batch);
    }

    std::unique_ptr<RedisPostingStore> openReader(int timeoutMs = 1000)
    {
        return std::make_unique<RedisPostingStore>(
            cluster_->storeAddress() + "?timeout_ms=" + std::to_string(timeoutMs), params_, StoreAccess::READ_ONLY);
    }

    // The master that serves slot 0 (not a node named in the store's address, so the store
    // must find the cluster through others).
    int victim() const { return cluster_->masterOfSlot(0); }

    FingerprintParams params_;
    const SyntheticBatches data_{1, 40, 20, 31};
    std::unique_ptr<RedisClusterHarness> cluster_;
};

TEST_F(RedisFaultTest, AKilledMasterFailsQueriesCleanlyUntilItsReplicaTakesOver)
{
    auto store = openReader();
    QueryLoad load(*store, data_.all);
    ASSERT_TRUE(load.awaitAnswers(20, std::chrono::seconds(10)));

    cluster_->kill(victim());
    ASSERT_TRUE(RedisClusterHarness::waitUntil([&] { return cluster_->clusterSettled(); }, std::chrono::seconds(20)))
        << "no replica took over";
    const Clock::time_point settled = Clock::now();
    ASSERT_TRUE(load.awaitAnswers(20, std::chrono::seconds(10)));
    load.stop();

    size_t failed = 0;
    size_t wrong = 0;
    size_t failedLate = 0;
    for (const auto& outcome : load.outcomes()) {
        wrong += outcome.answered && !outcome.right ? 1 : 0;
        if (!outcome.answered) {
            ++failed;
            EXPECT_NE(outcome.error.find("Redis cluster"), std::string::npos) << outcome.error;
            failedLate += outcome.started > settled ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0u) << "wrong answers";
    EXPECT_EQ(failedLate, 0u) << "queries failed after the fail-over";
    EXPECT_GT(failed, 0u) << "no query ran while the master was down";
    // Nothing was lost: the replica had every posting.
    EXPECT_TRUE(sameLists(lookupAll(*store, data_.all), data_.all));
    EXPECT_EQ(store->counts().postings, SyntheticBatches::postingCount(data_.all));
}

TEST_F(RedisFaultTest, ARestartedMasterIsReachedAgain)
{
    auto store = openReader();
    EXPECT_TRUE(sameLists(lookupAll(*store, data_.all), data_.all));
    const auto failuresBefore = store->cluster().stats().failedConnections;

    // Back within the fail-over time-out, from its append-only file: the store's
    // pooled connections to it are dead and must be replaced.
    const int port = victim();
    cluster_->kill(port);
    ASSERT_TRUE(cluster_->restart(port));
    ASSERT_TRUE(RedisClusterHarness::waitUntil([&] { return cluster_->clusterSettled(); }, std::chrono::seconds(20)));

    Lists found;
    ASSERT_NO_THROW(found = lookupAll(*store, data_.all));
    EXPECT_TRUE(sameLists(found, data_.all));
    EXPECT_GT(store->cluster().stats().failedConnections, failuresBefore);
}

TEST_F(RedisFaultTest, SlotsMigratedWhileQueriesRunGiveTheSameAnswers)
{
    auto store = openReader();
    QueryLoad load(*store, data_.all);
    ASSERT_TRUE(load.awaitAnswers(10, std::chrono::seconds(10)));

    // Move the first 300 slots of one master to another, key by key, as a resharding does.
    const int source = victim();
    int target = 0;
    for (const auto& node : cluster_->nodes())
        if (node.port != source && cluster_->masterOfSlot(16383) == node.port)
            target = node.port;
    ASSERT_NE(target, 0);
    const std::string sourceId = cluster_->nodeId(source);
    const std::string targetId = cluster_->nodeId(target);
    std::map<int, std::vector<std::string>> moving; // by slot
    for (const auto& [hash, postings] : data_.all)
        if (const int slot = keySlot(postingKey(hash)); slot < 300)
            moving[slot].push_back(postingKey(hash));
    ASSERT_GT(moving.size(), 20u);

    auto command = [&](int port, std::vector<std::string> args) {
        const auto reply = cluster_->command(port, args);
        ASSERT_TRUE(reply);
        ASSERT_NE(reply->type, REDIS_REPLY_ERROR) << args[0] << " " << args[1] << ": " << reply->str;
    };
    const auto movedBefore = store->cluster().stats().moved;
    for (int slot = 0; slot < 300; ++slot) {
        command(target, {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", sourceId});
        command(source, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", targetId});
    }
    // MIGRATE moves the keys of one slot at a time.
    auto migrate = [&](int fromSlot, int toSlot) {
        for (const auto& [slot, keys] : moving) {
            if (slot < fromSlot || slot >= toSlot)
                continue;
            std::vector<std::string> args{"MIGRATE", "127.0.0.1", std::to_string(target), "", "0", "5000", "KEYS"};
            args.insert(args.end(), keys.begin(), keys.end());
            command(source, args);
        }
    };

    // The keys of half the slots moved: those are answered with ASK until the slots are handed over.
    migrate(0, 150);
    const auto asksBefore = store->cluster().stats().asked;
    EXPECT_TRUE(sameLists(lookupAll(*store, data_.all), data_.all));
    EXPECT_GT(store->cluster().stats().asked, asksBefore);
    ASSERT_TRUE(load.awaitAnswers(10, std::chrono::seconds(10)));

    migrate(150, 300);
    // The new owner first, then the old one, as a resharding does; the others learn by gossip.
    for (int slot = 0; slot < 300; ++slot)
        for (const int port : {target, source})
            command(port, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", targetId});

    // Handed over: the store's map is out of date and the old master answers MOVED
    // (to this thread or to the load's, whichever asks first).
    EXPECT_TRUE(sameLists(lookupAll(*store, data_.all), data_.all));
    EXPECT_GT(store->cluster().stats().moved, movedBefore);
    ASSERT_TRUE(load.awaitAnswers(10, std::chrono::seconds(10)));
    load.stop();

    const auto outcomes = load.outcomes();
    const auto bad = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.right; });
    EXPECT_EQ(bad, outcomes.end()) << std::count_if(outcomes.begin(), outcomes.end(),
                                                    [](const auto& o) { return !o.right; })
                                   << " of " << outcomes.size() << " queries went wrong, the first: "
                                   << (bad == outcomes.end() ? ""
                                       : bad->answered       ? "a wrong answer"
                                                             : bad->error);
}

TEST_F(RedisFaultTest, AMasterThatStopsAnsweringCostsAQueryNoMoreThanTheTimeOut)
{
    constexpr int TIMEOUT_MS = 300;
    auto store = openReader(TIMEOUT_MS);
    EXPECT_TRUE(sameLists(lookupAll(*store, data_.all), data_.all));

    const int port = victim();
    cluster_->pause(port);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_THROW(lookupAll(*store, data_.all), StoreError);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // The bound is the time-out; the margin covers a slow machine, not another wait.
        EXPECT_LT(took.count(), TIMEOUT_MS + 700) << "query " << i;
    }
    // Its replica takes over while it sleeps; queries go there.
    ASSERT_TRUE(RedisClusterHarness::waitUntil(
        [&] {
            try {
                return static_cast<bool>(sameLists(lookupAll(*store, data_.all), data_.all));
            } catch (const StoreError&) {
                return false;
            }
        },
        std::chrono::seconds(20)));
    cluster_->resume(port);
}

} // namespace
} // namespace harklet::server
