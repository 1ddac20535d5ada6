// `harklet-server copy` between an index folder and a real cluster, both ways: the
// lists and the catalogue arrive whole, a store that already holds an index is not
// written over, the check after a copy finds a list that differs, and a copy that
// never finished is refused.
#include "server/store/StoreCopy.h"
#include "server/catalogue/Catalogue.h"
#include "server/index/IndexFolder.h"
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

// Runs the copy command as a separate process and compares the stores it leaves behind with lists
// and tracks made in the test. The fixture fills an index folder and closes it, so that the
// program can open it; each test then copies that folder into a fresh cluster. One test goes on to
// copy the cluster back into a second folder, one damages a list to try the comparison, and one
// marks the copy as unfinished and expects it to be refused.
struct CommandRun {
    int exitCode = -1;
    std::string output;
};

// The server program with test-made arguments (temporary paths and loopback ports).
CommandRun copyCommand(const std::string& from, const std::string& to)
{
    CommandRun run;
    // The single quotes keep the shell from splitting a path, so neither argument may contain one.
    // Standard error joins standard output, which lets the tests find error messages in the
    // output.
    const std::string command =
        std::string("'") + HARKLET_SERVER_BINARY + "' copy --from '" + from + "' --to '" + to + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    // Reads to the end before pclose, since a program with much to say would otherwise block on a
    // full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int status = pclose(pipe);
    // A program ended by a signal has no exit code; -1 matches neither the 0 nor the 1 the tests
    // expect.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class StoreCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<test::RedisClusterHarness>();
        HARKLET_REQUIRE_CLUSTER(*cluster_);
        // This index is local to SetUp and so is closed before a test starts the copy program on
        // the folder.
        IndexFolder index(IndexLocation::resolve(folder_ / "index"), params_, StoreAccess::READ_WRITE);
        for (const Lists& batch : data_.batches)
            SyntheticBatches::append(index.store(), batch);
        // The tracks the postings name: every third one shares a cover, the
        // last two are a duplicate pair, one is unfinished.
        for (uint32_t id = 1; id <= TRACKS; ++id) {
            Track t;
            t.id = id;
            // Track 40 gets group 39 and every other track its own id, which makes 39 and 40 the
            // duplicate pair.
            t.group = id == TRACKS ? TRACKS - 1 : id;
            t.state = id == 7 ? TrackState::PENDING : TrackState::COMPLETE;
            t.info = {"/music/" + std::to_string(id) + ".flac",
                      1000 + id,
                      1700000000 + id,
                      30.5 + id,
                      "Title " + std::to_string(id),
                      "Band " + std::to_string(id % 4),
                      "Album",
                      ""};
            // The remainder by 2 gives two different images: track 3 gets "cover 1", track 6
            // "cover 0", track 9 "cover 1" again. The copy must therefore hold 2 covers, not one
            // for each of the 13 tracks.
            if (id % 3 == 0)
                t.info.coverJpeg = std::string("\xff\xd8 cover ") + std::to_string(id % 2);
            index.catalogue().restore(t);
        }
    }

    // Every track of the copy as the source has it.
    void expectSameTracks(const std::string& store)
    {
        IndexFolder copy(IndexLocation::resolve(store), params_, StoreAccess::READ_ONLY);
        IndexFolder source(IndexLocation::resolve(folder_ / "index"), params_, StoreAccess::READ_ONLY);
        // Of the 40 tracks the pending one, 7, is not counted, which leaves 39.
        EXPECT_EQ(copy.catalogue().totals().tracks, TRACKS - 1);
        EXPECT_EQ(copy.catalogue().totals().covers, 2u);
        for (uint32_t id = 1; id <= TRACKS; ++id) {
            const auto a = source.catalogue().track(id);
            const auto b = copy.catalogue().track(id);
            // Both lookups must have found the track before the comparisons below dereference
            // them.
            ASSERT_TRUE(a && b) << id;
            EXPECT_EQ(b->group, a->group);
            EXPECT_EQ(b->state, a->state);
            EXPECT_EQ(b->info.title, a->info.title);
            EXPECT_EQ(b->info.coverJpeg, a->info.coverJpeg);
            EXPECT_DOUBLE_EQ(b->info.durationSeconds, a->info.durationSeconds);
        }
        // The duplicate 40 must still lead to 39, while the pending track 7 has no group to give.
        EXPECT_EQ(copy.catalogue().groupOf(TRACKS), TRACKS - 1);
        EXPECT_EQ(copy.catalogue().groupOf(7), std::nullopt);
        // The limit of 100 lies above the 38 expected, so it cannot cut the result short and hide
        // a missing track.
        EXPECT_EQ(copy.catalogue().related(1, 100).size(), TRACKS - 2) << "the album's complete tracks, not 1 nor 7";
        EXPECT_EQ(copy.store().getMeta(IDENTITY_META_KEY), source.store().getMeta(IDENTITY_META_KEY));
    }

    static constexpr uint32_t TRACKS = 40;

    FingerprintParams params_;
    // Tracks 1 to 40 in four batches of ten, with 47 as the random seed. The first two numbers
    // must fit TRACKS, or postings would name tracks the catalogue lacks.
    const SyntheticBatches data_{1, 40, 10, 47};
    test::ScratchFolder folder_;
    std::unique_ptr<test::RedisClusterHarness> cluster_;
};

TEST_F(StoreCopyTest, CopiesAFolderIntoTheClusterAndBack)
{
    const CommandRun there = copyCommand(folder_ / "index", cluster_->storeAddress());
    ASSERT_EQ(there.exitCode, 0) << there.output;
    EXPECT_NE(there.output.find("copied " + std::to_string(SyntheticBatches::postingCount(data_.all)) +
                                " postings in " + std::to_string(data_.all.size()) + " lists"),
              std::string::npos)
        << there.output;
    EXPECT_NE(there.output.find("counts agree"), std::string::npos) << there.output;
    EXPECT_NE(there.output.find(" and 40 tracks"), std::string::npos) << there.output;
    {
        RedisPostingStore cluster(cluster_->storeAddress(), params_, StoreAccess::READ_ONLY);
        EXPECT_TRUE(sameLists(lookupAll(cluster, data_.all), data_.all));
    }
    expectSameTracks(cluster_->storeAddress());

    // The source is now the cluster, not the first folder, so whatever the way in lost would be
    // missing here as well.
    const CommandRun back = copyCommand(cluster_->storeAddress(), folder_ / "back");
    ASSERT_EQ(back.exitCode, 0) << back.output;
    {
        const auto folder = openStore(folder_ / "back", params_, StoreAccess::READ_ONLY);
        EXPECT_TRUE(sameLists(lookupAll(*folder, data_.all), data_.all));
    }
    expectSameTracks(folder_ / "back");

    // Laid on top of an index, lists would hold their postings twice.
    const CommandRun again = copyCommand(folder_ / "index", cluster_->storeAddress());
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.output.find("already holds"), std::string::npos) << again.output;
    RedisPostingStore cluster(cluster_->storeAddress(), params_, StoreAccess::READ_ONLY);
    // The refused copy must have added nothing: the count is still that of one copy.
    EXPECT_EQ(cluster.counts().postings, SyntheticBatches::postingCount(data_.all));
}

TEST_F(StoreCopyTest, TheCheckFindsAListThatDiffers)
{
    const auto folder = openStore(folder_ / "index", params_, StoreAccess::READ_ONLY);
    RedisPostingStore cluster(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
    // Called directly instead of through the program, so that the report can be read and both
    // stores stay open for the comparison below.
    const CopyReport report = copyStore(*folder, cluster);
    EXPECT_EQ(report.mismatch, "");
    EXPECT_EQ(report.postings, SyntheticBatches::postingCount(data_.all));

    // One list loses its last posting behind the store's back; the counts still agree.
    const auto& [hash, postings] = *std::next(data_.all.begin(), static_cast<long>(data_.all.size() / 2));
    // A list of one posting would become empty when shortened, and the case is meant to be a list
    // that is there but differs.
    ASSERT_GT(postings.size(), 1u);
    // The stored value is the postings' raw bytes, so dropping one posting means dropping
    // sizeof(Posting) bytes from the end.
    const std::string shorter(reinterpret_cast<const char*>(postings.data()), (postings.size() - 1) * sizeof(Posting));
    const std::string key = postingKey(hash);
    // The write has to go to the master serving the key's slot; any other node would answer with a
    // redirection instead of OK.
    ASSERT_EQ(cluster_->text(cluster_->masterOfSlot(keySlot(key)), {"SET", key, shorter}), "OK");

    const std::string mismatch = compareStores(*folder, cluster, data_.all.size());
    EXPECT_NE(mismatch.find("hash " + std::to_string(hash) + " differs"), std::string::npos) << mismatch;
}

TEST_F(StoreCopyTest, ACopyThatDidNotFinishIsRefusedWithTheReason)
{
    // The copy is complete at first, so the mark added below is all that sets it apart from a good
    // one.
    ASSERT_EQ(copyCommand(folder_ / "index", cluster_->storeAddress()).exitCode, 0);
    // As a copy stopped between the postings and the catalogue leaves it.
    {
        RedisPostingStore cluster(cluster_->storeAddress(), params_, StoreAccess::READ_WRITE);
        // The mark's value names the source, and the refusal must repeat it.
        cluster.putMeta(COPY_MARK_META_KEY, "LMDB index " + (folder_ / "index"));
    }
    for (StoreAccess access : {StoreAccess::READ_ONLY, StoreAccess::READ_WRITE}) {
        try {
            IndexFolder index(IndexLocation::resolve(cluster_->storeAddress()), params_, access);
            // Reached only when the constructor did not throw. It records the failure without
            // leaving the loop, so the other access mode is tried too.
            ADD_FAILURE() << "an unfinished copy was opened";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreErrorKind::IDENTITY_MISMATCH);
            EXPECT_NE(std::string(e.what()).find("holds an unfinished copy of LMDB index"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace
} // namespace harklet::server
