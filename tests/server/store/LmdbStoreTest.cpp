// The LMDB posting index through the store interface: what goes in comes
// back sorted and whole, across batches, pages and reopening; parameters are
// kept and checked.
#include "server/store/PostingBatch.h"
#include "server/store/PostingStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;

using Model = std::map<uint32_t, std::set<Posting>>;

class LmdbStoreTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("lmdb-store-test-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<PostingStore> open(StoreAccess access = StoreAccess::ReadWrite,
                                       const FingerprintParams& params = {}) {
        return openStore(dir_.string(), params, access);
    }

    static Model readAll(const PostingStore& store, const std::vector<uint32_t>& hashes) {
        Model got;
        store.lookup(hashes, [&](uint32_t hash, std::span<const Posting> postings) {
            EXPECT_TRUE(std::is_sorted(postings.begin(), postings.end())) << hash;
            EXPECT_EQ(got.count(hash), 0u) << "hash " << hash << " called back twice";
            got[hash].insert(postings.begin(), postings.end());
            EXPECT_EQ(got[hash].size(), postings.size()) << "repeated postings for " << hash;
        });
        return got;
    }

    fs::path dir_;
};

// Random batches of landmarks from several tracks, some hashes with a few
// postings (kept inside a leaf node) and one with thousands (many pages).
TEST_F(LmdbStoreTest, PostingsComeBackWholeAndSortedAcrossBatchesAndReopening) {
    Model model;
    std::mt19937 rng(7);
    {
        auto store = open();
        for (uint32_t track = 1; track <= 6; ++track) {
            std::vector<Landmark> landmarks;
            for (int i = 0; i < 3000; ++i)
                landmarks.push_back({static_cast<uint32_t>(rng() % 500), static_cast<uint32_t>(rng() % 40000)});
            // Two long lists side by side in one bucket of 256 hashes, and
            // one just past it: each run starts and ends inside a page.
            for (uint32_t f = 0; f < 1500; ++f)
                for (uint32_t hash : {0xABCDEEu, 0xABCDEFu, 0xABCE00u})
                    landmarks.push_back({hash, f * 7 + track});
            PostingBatch batch;
            batch.add(track, landmarks);
            // Tracks added in an order that is not ascending, so later
            // batches put postings between earlier ones.
            const uint32_t id = track % 2 ? track : 100 - track;
            PostingBatch reordered;
            reordered.add(id, landmarks);
            store->appendBatch(reordered.groups());
            for (const Landmark& l : landmarks)
                model[l.hash].insert(makePosting(id, l.frame));
        }
    }
    auto store = open(StoreAccess::ReadOnly);
    std::vector<uint32_t> hashes;
    for (const auto& [h, _] : model)
        hashes.push_back(h);
    hashes.push_back(999999); // absent: no callback
    hashes.push_back(hashes.front()); // repeated: one callback
    EXPECT_EQ(readAll(*store, hashes), model);

    uint64_t postings = 0;
    for (const auto& [_, s] : model)
        postings += s.size();
    const StoreCounts counts = store->counts();
    EXPECT_EQ(counts.postings, postings);
    EXPECT_EQ(counts.hashes, model.size());
    EXPECT_GT(counts.bytes, postings * 8 / 2);
    EXPECT_LT(counts.bytes, postings * 40);

    Model visited;
    uint32_t previous = 0;
    store->forEach([&](uint32_t hash, std::span<const Posting> p) {
        EXPECT_TRUE(visited.empty() || hash > previous);
        previous = hash;
        visited[hash].insert(p.begin(), p.end());
    });
    EXPECT_EQ(visited, model);
}

TEST_F(LmdbStoreTest, RemovedTracksLeaveNoPostingsAndCountsFollow) {
    auto store = open();
    PostingBatch batch;
    // Hash 1: tracks 1 and 2; hash 2: only track 2; hash 3: 2000 of track 2
    // and one of track 3.
    batch.add(1, std::vector<Landmark>{{1, 10}});
    batch.add(2, std::vector<Landmark>{{1, 20}, {2, 5}});
    std::vector<Landmark> many;
    for (uint32_t f = 0; f < 2000; ++f)
        many.push_back({3, f});
    batch.add(2, many);
    batch.add(3, std::vector<Landmark>{{3, 99}});
    store->appendBatch(batch.groups());
    const std::vector<uint32_t> tracks = {2};
    store->removeTracks(tracks);

    const Model expected = {{1, {makePosting(1, 10)}}, {3, {makePosting(3, 99)}}};
    EXPECT_EQ(readAll(*store, {1, 2, 3}), expected);
    EXPECT_EQ(store->counts().postings, 2u);
    EXPECT_EQ(store->counts().hashes, 2u);
}

TEST_F(LmdbStoreTest, OtherParametersAreRefusedWithTheDifference) {
    open()->putMeta("note", "kept");
    const FingerprintParams made;
    FingerprintParams other;
    other.peakFrames = made.peakFrames + 2;
    try {
        open(StoreAccess::ReadOnly, other);
        FAIL() << "opened an index made with other parameters";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreErrorKind::ParamsMismatch);
        const std::string expected = "peakFrames is " + std::to_string(made.peakFrames) + " in the index, " +
                                     std::to_string(other.peakFrames) + " in this program";
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    // Matching values are not part of the index: changing them is fine.
    FingerprintParams tuned;
    tuned.acceptMinScore = 30;
    tuned.queryFanOut = 9;
    EXPECT_EQ(open(StoreAccess::ReadOnly, tuned)->getMeta("note"), "kept");
}

TEST_F(LmdbStoreTest, ReadOnlyStoresRefuseWritesAndMissingOnesSaySo) {
    try {
        open(StoreAccess::ReadOnly);
        FAIL() << "opened a missing index";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreErrorKind::Missing);
    }
    open();
    auto store = open(StoreAccess::ReadOnly);
    EXPECT_EQ(store->counts().postings, 0u);
    EXPECT_THROW(store->putMeta("a", "b"), StoreError);
    const Posting p = makePosting(1, 1);
    const HashPostings batch[] = {{1, std::span<const Posting>(&p, 1)}};
    EXPECT_THROW(store->appendBatch(batch), StoreError);
}

// A process that may not reserve a terabyte of address space still opens,
// fills and reopens its index (the map is asked for again, smaller).
TEST_F(LmdbStoreTest, OpensWhereTheAddressSpaceIsLimited) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit leaves";
#else
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{std::size_t{64} << 30, std::size_t{64} << 30};
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(3);
        try {
            {
                auto store = open();
                PostingBatch batch;
                batch.add(7, std::vector<Landmark>{{1, 10}, {2, 20}});
                store->appendBatch(batch.groups());
            }
            auto store = open(StoreAccess::ReadOnly);
            ::_exit(store->counts().postings == 2 ? 0 : 2);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the store could not be opened; 2: postings lost";
#endif
}

} // namespace
} // namespace harklet::server
