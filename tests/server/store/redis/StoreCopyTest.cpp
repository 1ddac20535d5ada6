// `harklet-server copy` between an index folder and a real cluster, both ways: the
// lists arrive whole, a store that already holds an index is not written over, and the
// check after a copy finds a list that differs.
#include "server/store/StoreCopy.h"
#include "server/store/redis/RedisKeys.h"
#include "server/store/redis/RedisPostingStore.h"
#include "tests/server/store/redis/SyntheticPostings.h"
#include "tests/server/support/RedisClusterHarness.h"
#include "tests/server/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

namespace harklet::server {
namespace {

using test::Lists;
using test::lookupAll;
using test::sameLists;
using test::SyntheticBatches;

struct CommandRun {
    int exitCode = -1;
    std::string output;
};

// The server program with test-made arguments (temporary paths and loopback ports).
CommandRun copyCommand(const std::string& from, const std::string& to)
{
    CommandRun run;
    const std::string command = std::string("'") + HARKLET_SERVER_BINARY + "' copy --from '" + from + "' --to '" + to
        + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class StoreCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<test::RedisClusterHarness>();
        HARKLET_REQUIRE_CLUSTER(*cluster_);
        auto folder = openStore(folder_ / "index", params_, StoreAccess::ReadWrite);
        for (const Lists& batch : data_.batches)
            SyntheticBatches::append(*folder, batch);
    }

    FingerprintParams params_;
    const SyntheticBatches data_{1, 40, 10, 47};
    test::ScratchFolder folder_;
    std::unique_ptr<test::RedisClusterHarness> cluster_;
};

TEST_F(StoreCopyTest, CopiesAFolderIntoTheClusterAndBack)
{
    const CommandRun there = copyCommand(folder_ / "index", cluster_->storeAddress());
    ASSERT_EQ(there.exitCode, 0) << there.output;
    EXPECT_NE(there.output.find("copied " + std::to_string(SyntheticBatches::postingCount(data_.all)) + " postings in "
                                + std::to_string(data_.all.size()) + " lists"),
              std::string::npos)
        << there.output;
    EXPECT_NE(there.output.find("counts agree"), std::string::npos) << there.output;
    {
        RedisPostingStore cluster(cluster_->storeAddress(), params_, StoreAccess::ReadOnly);
        EXPECT_TRUE(sameLists(lookupAll(cluster, data_.all), data_.all));
    }

    const CommandRun back = copyCommand(cluster_->storeAddress(), folder_ / "back");
    ASSERT_EQ(back.exitCode, 0) << back.output;
    const auto folder = openStore(folder_ / "back", params_, StoreAccess::ReadOnly);
    EXPECT_TRUE(sameLists(lookupAll(*folder, data_.all), data_.all));

    // Laid on top of an index, lists would hold their postings twice.
    const CommandRun again = copyCommand(folder_ / "index", cluster_->storeAddress());
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.output.find("already holds"), std::string::npos) << again.output;
    RedisPostingStore cluster(cluster_->storeAddress(), params_, StoreAccess::ReadOnly);
    EXPECT_EQ(cluster.counts().postings, SyntheticBatches::postingCount(data_.all));
}

TEST_F(StoreCopyTest, TheCheckFindsAListThatDiffers)
{
    const auto folder = openStore(folder_ / "index", params_, StoreAccess::ReadOnly);
    RedisPostingStore cluster(cluster_->storeAddress(), params_, StoreAccess::ReadWrite);
    const CopyReport report = copyStore(*folder, cluster);
    EXPECT_EQ(report.mismatch, "");
    EXPECT_EQ(report.postings, SyntheticBatches::postingCount(data_.all));

    // One list loses its last posting behind the store's back; the counts still agree.
    const auto& [hash, postings] = *std::next(data_.all.begin(), static_cast<long>(data_.all.size() / 2));
    ASSERT_GT(postings.size(), 1u);
    const std::string shorter(reinterpret_cast<const char*>(postings.data()), (postings.size() - 1) * sizeof(Posting));
    const std::string key = postingKey(hash);
    ASSERT_EQ(cluster_->text(cluster_->masterOfSlot(keySlot(key)), {"SET", key, shorter}), "OK");

    const std::string mismatch = compareStores(*folder, cluster, data_.all.size());
    EXPECT_NE(mismatch.find("hash " + std::to_string(hash) + " differs"), std::string::npos) << mismatch;
}

} // namespace
} // namespace harklet::server
