// The LMDB posting index through the store interface: what goes in comes
// back sorted and whole, across batches, pages and reopening; parameters are
// kept and checked.
#include "server/store/lmdb/LmdbStore.h"
#include "server/store/PostingBatch.h"
#include "server/store/PostingStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <cctype>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;

using Model = std::map<uint32_t, std::set<Posting>>;

class LmdbStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("lmdb-store-test-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<PostingStore> open(StoreAccess access = StoreAccess::READ_WRITE,
                                       const FingerprintParams& params = {})
    {
        return openStore(dir_.string(), params, access);
    }

    static Model readAll(const PostingStore& store, const std::vector<uint32_t>& hashes)
    {
        Model got;
        store.lookup(hashes, [&](uint32_t hash, std::span<const Posting> postings) {
            EXPECT_TRUE(std::is_sorted(postings.begin(), postings.end())) << hash;
            EXPECT_EQ(got.count(hash), 0u) << "hash " << hash << " called back twice";
            got[hash].insert(postings.begin(), postings.end());
            EXPECT_EQ(got[hash].size(), postings.size()) << "repeated postings for " << hash;
        });
        return got;
    }

    static Model everything(const PostingStore& store)
    {
        Model all;
        store.forEach([&](uint32_t hash, std::span<const Posting> p) { all[hash].insert(p.begin(), p.end()); });
        return all;
    }

    // Batches of random postings over a thousand buckets: every batch
    // rewrites most pages, so the file ends up with many free ones.
    Model fill(PostingStore& store, uint32_t tracks)
    {
        Model model;
        std::mt19937 rng(11);
        for (uint32_t track = 1; track <= tracks; ++track) {
            std::vector<Landmark> landmarks;
            for (int i = 0; i < 20000; ++i)
                landmarks.push_back({static_cast<uint32_t>(rng() % (1u << 18)), static_cast<uint32_t>(rng() % 40000)});
            PostingBatch batch;
            batch.add(track, landmarks);
            store.appendBatch(batch.groups());
            for (const Landmark& l : landmarks)
                model[l.hash].insert(makePosting(track, l.frame));
        }
        return model;
    }

    // How much of data.mdb this process has resident through its maps.
    std::size_t mappedKib() const
    {
        std::ifstream smaps("/proc/self/smaps");
        const std::string file = (dir_ / "data.mdb").string();
        std::size_t kib = 0;
        bool inFile = false;
        for (std::string line; std::getline(smaps, line);) {
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
                inFile = line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0;
            else if (inFile && line.rfind("Rss:", 0) == 0)
                kib += std::stoul(line.substr(4));
        }
        return kib;
    }

    fs::path dir_;
};

TEST_F(LmdbStoreTest, CompactionKeepsEveryListAndShrinksTheFile)
{
    Model model;
    {
        LmdbStore store(dir_.string(), {}, StoreAccess::READ_WRITE);
        model = fill(store, 6);
        const StoreCounts before = store.counts();
        const CompactionResult r = store.compact();
        ASSERT_EQ(r.outcome, CompactionOutcome::COMPACTED);
        EXPECT_EQ(r.bytesBefore, before.fileBytes);
        EXPECT_EQ(r.bytesAfter, fs::file_size(dir_ / "data.mdb"));
        // What is left is the pages in use.
        EXPECT_LE(r.bytesAfter, before.bytes);
        EXPECT_EQ(everything(store), model);
        EXPECT_EQ(store.counts().postings, before.postings);
        EXPECT_EQ(store.counts().hashes, before.hashes);
        // Nothing left to gain: the file stays as it is.
        EXPECT_EQ(store.compact().outcome, CompactionOutcome::NOT_WORTH_IT);
        // The store goes on taking batches after compaction.
        PostingBatch batch;
        batch.add(50, std::vector<Landmark>{{7, 70}});
        store.appendBatch(batch.groups());
        model[7].insert(makePosting(50, 70));
    }
    EXPECT_FALSE(fs::exists(dir_ / "data.mdb.compacting"));
    auto reopened = open(StoreAccess::READ_ONLY);
    EXPECT_EQ(everything(*reopened), model);
    EXPECT_EQ(reopened->getMeta(PARAMS_META_KEY), FingerprintParams{}.serialiseIndexParams());
}

// Another process with the index open (a server) keeps the file as it is;
// once it has closed it, the file is compacted.
TEST_F(LmdbStoreTest, CompactionWaitsForOtherProcessesToCloseTheIndex)
{
    Model model;
    {
        auto store = open();
        model = fill(*store, 4);
    }
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = 0;
        std::unique_ptr<PostingStore> reader;
        try {
            reader = open(StoreAccess::READ_ONLY);
            c = reader->counts().postings > 0 ? 'o' : 'e';
        } catch (...) {
            c = 'e';
        }
        // Still open while the parent tries.
        if (::write(fromChild[1], &c, 1) != 1 || ::read(toChild[0], &c, 1) != 1)
            ::_exit(2);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    LmdbStore store(dir_.string(), {}, StoreAccess::READ_WRITE);
    const uintmax_t size = fs::file_size(dir_ / "data.mdb");
    EXPECT_EQ(store.compact().outcome, CompactionOutcome::IN_USE);
    EXPECT_EQ(fs::file_size(dir_ / "data.mdb"), size);
    ASSERT_EQ(::write(toChild[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(store.compact().outcome, CompactionOutcome::COMPACTED);
    EXPECT_LT(fs::file_size(dir_ / "data.mdb"), size);
    EXPECT_EQ(everything(store), model);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        ::close(fd);
}

// While a compaction holds users.lock exclusively, a process that opens the
// index waits, and opens it once the lock is released.
TEST_F(LmdbStoreTest, OpeningWaitsForACompactionToEnd)
{
    open()->putMeta("note", "kept");
    const int held = ::open((dir_ / "users.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    int fromChild[2];
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(held); // the parent's lock stays: it belongs to the parent's open file
        char c = 'e';
        try {
            c = open(StoreAccess::READ_ONLY)->getMeta("note") == "kept" ? 'o' : 'e';
        } catch (...) {
        }
        ::_exit(::write(fromChild[1], &c, 1) == 1 ? 0 : 2);
    }
    pollfd wait{fromChild[0], POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 300), 0) << "opened while the lock was held";
    ::close(held);
    char c = 0;
    ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
    EXPECT_EQ(c, 'o');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fromChild[0]);
    ::close(fromChild[1]);
}

// A process killed at any point of a compaction (copying, renaming, opening
// again) leaves an index with every posting, which compacts again.
TEST_F(LmdbStoreTest, KilledCompactionLeavesAWholeIndex)
{
    Model model;
    {
        auto store = open();
        model = fill(*store, 6);
    }
    for (int delayMs : {3, 17, 41}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                LmdbStore store(dir_.string(), {}, StoreAccess::READ_WRITE);
                for (;;)
                    store.compact(0.0);
            } catch (...) {
                ::_exit(1);
            }
        }
        // Where the kill lands is left to chance; every place must be safe.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the compacting process failed by itself at " << delayMs << " ms";
        EXPECT_EQ(everything(*open(StoreAccess::READ_ONLY)), model) << "killed after " << delayMs << " ms";
    }
    LmdbStore store(dir_.string(), {}, StoreAccess::READ_WRITE);
    EXPECT_EQ(store.compact(0.0).outcome, CompactionOutcome::COMPACTED);
    EXPECT_EQ(everything(store), model);
    EXPECT_FALSE(fs::exists(dir_ / "data.mdb.compacting"));
}

// Random batches of landmarks from several tracks, some hashes with a few
// postings (kept inside a leaf node) and one with thousands (many pages).
TEST_F(LmdbStoreTest, PostingsComeBackWholeAndSortedAcrossBatchesAndReopening)
{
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
    auto store = open(StoreAccess::READ_ONLY);
    std::vector<uint32_t> hashes;
    for (const auto& [h, _] : model)
        hashes.push_back(h);
    hashes.push_back(999999);         // absent: no callback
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

// Lookups copied with pread walk LMDB's pages themselves: every way LMDB
// keeps a bucket (a lone value, values inside the node, a tree of them over
// pages) must come back as written, and so must lookups through the map after
// its pages were let go.
TEST_F(LmdbStoreTest, CopiedReadsAndDroppedMapsGiveWhatWasWritten)
{
    Model model;
    {
        auto store = open();
        model = fill(*store, 3);
        PostingBatch batch;
        // Alone in its bucket; a few inside the node; and beside them the
        // bucket's first and last low bits.
        std::vector<Landmark> shapes = {{0x700000, 5}, {0x700100, 1}, {0x700100, 9}, {0x700101, 4}, {0x7001FF, 2}};
        for (uint32_t f = 0; f < 3000; ++f) {
            // Over many pages of a tree of duplicates, with a neighbour on each side.
            shapes.push_back({0x700280, f * 3});
            shapes.push_back({0x700281, f * 5});
            shapes.push_back({0x700282, f});
        }
        batch.add(4, shapes);
        store->appendBatch(batch.groups());
        for (const Landmark& l : shapes)
            model[l.hash].insert(makePosting(4, l.frame));
    }
    std::vector<uint32_t> hashes;
    for (const auto& [h, _] : model)
        hashes.push_back(h);
    // Absent: in a present bucket, between two present hashes, in no bucket,
    // wider than any landmark's hash.
    for (uint32_t absent : {0x700001u, 0x700102u, 0x700283u, 0x900000u, 0x9000000u})
        hashes.push_back(absent);
    auto store = open(StoreAccess::READ_ONLY);
    EXPECT_EQ(readAll(*store, hashes), model) << "through the map";
    EXPECT_GT(mappedKib(), 0u);
    store->dropMappedPages();
    EXPECT_EQ(mappedKib(), 0u) << "the map's pages were not let go";
    store->setReads(StoreReads::COPIED);
    EXPECT_EQ(readAll(*store, hashes), model) << "copied";
    store->setReads(StoreReads::MAPPED);
    EXPECT_EQ(readAll(*store, hashes), model) << "through the map after it was let go";
}

// Through the map, a lookup looks first where the spread of the index's
// values puts its hash: every other bucket here holds only the first 16 of
// its 256 hashes, so buckets spread otherwise (only the last hashes, every
// hash, every other one, the first and last over pages of their own) are
// looked up far from where their values are, and each hash of them must
// still come back whole, present or absent. A lookup that finds nothing in
// a bucket's node stops before its values, so a bucket with one value and
// hashes beside present ones are asked for too.
TEST_F(LmdbStoreTest, BucketsSpreadUnlikeTheIndexComeBackWhole)
{
    Model model;
    std::mt19937 rng(3);
    std::vector<Landmark> landmarks;
    for (uint32_t bucket = 0; bucket < 4000; bucket += 2)
        for (int i = 0; i < 6; ++i)
            landmarks.push_back({bucket << 8 | static_cast<uint32_t>(rng() % 16), static_cast<uint32_t>(rng() % 9000)});
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> odd = {
        {4001, {250, 251, 252, 253, 254, 255}},
        {4003, {0, 255}},
        {4005, {}}, // every hash of the bucket, below
        {4007, {}}, // every other hash, below
    };
    for (const auto& [bucket, lows] : odd)
        for (uint32_t low : lows)
            for (uint32_t f = 0; f < 3; ++f)
                landmarks.push_back({bucket << 8 | low, f * 11 + low});
    for (uint32_t low : {0u, 1u, 254u, 255u})
        for (uint32_t f = 0; f < 800; ++f)
            landmarks.push_back({4009u << 8 | low, f * 7 + low});
    landmarks.push_back({4011u << 8 | 77, 5});
    for (uint32_t low = 0; low < 256; ++low) {
        landmarks.push_back({4005u << 8 | low, low});
        if (low % 2)
            for (uint32_t f = 0; f < 2; ++f)
                landmarks.push_back({4007u << 8 | low, low + f});
    }
    {
        auto store = open();
        PostingBatch batch;
        batch.add(1, landmarks);
        store->appendBatch(batch.groups());
        for (const Landmark& l : landmarks)
            model[l.hash].insert(makePosting(1, l.frame));
    }
    std::vector<uint32_t> hashes;
    for (uint32_t bucket : {0u, 2u, 4001u, 4003u, 4005u, 4007u, 4009u, 4011u})
        for (uint32_t low = 0; low < 256; ++low)
            hashes.push_back(bucket << 8 | low);
    Model expected;
    for (uint32_t h : hashes)
        if (model.count(h))
            expected[h] = model[h];
    auto store = open(StoreAccess::READ_ONLY);
    EXPECT_EQ(readAll(*store, hashes), expected);
}

// A lookup reads the snapshot of its own read transaction while a writer
// commits beside it, copied or through the map (where readers of several
// snapshots share where the buckets are): every hash shows the same whole
// batches.
class LmdbStoreReadsTest : public LmdbStoreTest, public ::testing::WithParamInterface<StoreReads> {};

TEST_P(LmdbStoreReadsTest, ReadsBesideAWriterSeeWholeBatches)
{
    auto store = open();
    store->setReads(GetParam());
    const std::vector<uint32_t> hashes = {0x10, 0x11, 0x5000, 0x5001, 0x123456};
    constexpr uint32_t BATCHES = 40, PER_HASH = 200;
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    auto read = [&] {
        while (!done) {
            std::map<uint32_t, std::set<uint32_t>> tracks;
            store->lookup(hashes, [&](uint32_t hash, std::span<const Posting> postings) {
                EXPECT_TRUE(std::is_sorted(postings.begin(), postings.end()));
                EXPECT_EQ(postings.size() % PER_HASH, 0u) << "a batch seen in part";
                for (Posting p : postings)
                    tracks[hash].insert(postingTrack(p));
            });
            if (!tracks.empty()) {
                EXPECT_EQ(tracks.size(), hashes.size()) << "a batch seen in part";
                const std::set<uint32_t>& first = tracks.begin()->second;
                EXPECT_EQ(*first.rbegin(), first.size()) << "tracks 1 to k, none missing";
                for (const auto& [hash, t] : tracks)
                    EXPECT_EQ(t, first) << "hash " << hash << " is of another snapshot";
            }
            ++lookups;
        }
    };
    std::thread reader(read), other(read);
    for (uint32_t track = 1; track <= BATCHES; ++track) {
        std::vector<Landmark> landmarks;
        for (uint32_t hash : hashes)
            for (uint32_t f = 0; f < PER_HASH; ++f)
                landmarks.push_back({hash, f * 11 + track});
        PostingBatch batch;
        batch.add(track, landmarks);
        store->appendBatch(batch.groups());
    }
    done = true;
    reader.join();
    other.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(store->counts().postings, uint64_t{BATCHES} * PER_HASH * hashes.size());
}

INSTANTIATE_TEST_SUITE_P(Reads, LmdbStoreReadsTest, ::testing::Values(StoreReads::MAPPED, StoreReads::COPIED),
                         [](const auto& info) { return info.param == StoreReads::MAPPED ? "Mapped" : "Copied"; });

TEST_F(LmdbStoreTest, RemovedTracksLeaveNoPostingsAndCountsFollow)
{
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
    // The next bucket: 40 postings of track 1 and one of track 2, so that
    // only a few of its values go.
    std::vector<Landmark> next;
    for (uint32_t f = 0; f < 40; ++f)
        next.push_back({0x101, f});
    batch.add(1, next);
    batch.add(2, std::vector<Landmark>{{0x102, 7}});
    store->appendBatch(batch.groups());
    const std::vector<uint32_t> tracks = {2, 9}; // 9: in no list
    store->removeTracks(tracks);

    Model expected = {{1, {makePosting(1, 10)}}, {3, {makePosting(3, 99)}}};
    for (uint32_t f = 0; f < 40; ++f)
        expected[0x101].insert(makePosting(1, f));
    EXPECT_EQ(readAll(*store, {1, 2, 3, 0x101, 0x102}), expected);
    EXPECT_EQ(store->counts().postings, 42u);
    EXPECT_EQ(store->counts().hashes, 3u);
}

TEST_F(LmdbStoreTest, OtherParametersAreRefusedWithTheDifference)
{
    open()->putMeta("note", "kept");
    const FingerprintParams made;
    FingerprintParams other;
    other.peakFrames = made.peakFrames + 2;
    try {
        open(StoreAccess::READ_ONLY, other);
        FAIL() << "opened an index made with other parameters";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreErrorKind::PARAMS_MISMATCH);
        const std::string expected = "peakFrames is " + std::to_string(made.peakFrames) + " in the index, " +
                                     std::to_string(other.peakFrames) + " in this program";
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    // Matching values are not part of the index: changing them is fine.
    FingerprintParams tuned;
    tuned.acceptMinScore = 30;
    tuned.queryFanOut = 9;
    EXPECT_EQ(open(StoreAccess::READ_ONLY, tuned)->getMeta("note"), "kept");
}

TEST_F(LmdbStoreTest, ReadOnlyStoresRefuseWritesAndMissingOnesSaySo)
{
    try {
        open(StoreAccess::READ_ONLY);
        FAIL() << "opened a missing index";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreErrorKind::MISSING);
    }
    open();
    auto store = open(StoreAccess::READ_ONLY);
    EXPECT_EQ(store->counts().postings, 0u);
    EXPECT_THROW(store->putMeta("a", "b"), StoreError);
    const Posting p = makePosting(1, 1);
    const HashPostings batch[] = {{1, std::span<const Posting>(&p, 1)}};
    EXPECT_THROW(store->appendBatch(batch), StoreError);
}

// A process that may not reserve a terabyte of address space still opens,
// fills and reopens its index (the map is asked for again, smaller).
TEST_F(LmdbStoreTest, OpensWhereTheAddressSpaceIsLimited)
{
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
            auto store = open(StoreAccess::READ_ONLY);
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

// A write cut short is EIO to LMDB; the message must name the real cause.
// (A full disk is found the same way, by the space left on it.)
TEST_F(LmdbStoreTest, AWriteStoppedByTheFileSizeLimitSaysSo)
{
    open(); // made whole before the limit
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 << 10, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        try {
            auto store = open();
            fill(*store, 10);
            ::_exit(2);
        } catch (const StoreError& e) {
            const std::string message = e.what();
            ::_exit(message.find("file size limit of 262144 bytes") != std::string::npos ? 0 : 1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message; 2: no error at all";
}

} // namespace
} // namespace harklet::server
