// The indexer on real files in a scratch folder: what a first run indexes and
// what it names as unreadable, what a second run skips, drops and redoes,
// near-duplicates grouped so that they never count against each other, and
// the clean-up of tracks that an interrupted run left unfinished.
#include "server/ingest/Indexer.h"

#include "tests/server/support/ScratchFolder.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace harklet::server {
namespace {

using test::ScratchFolder;
using test::writeSoundFile;

constexpr int RATE = 8000;
constexpr double TRACK_SECONDS = 32;

std::vector<float> slice(const std::vector<float>& s, double fromSeconds, double seconds)
{
    auto from = s.begin() + static_cast<std::ptrdiff_t>(fromSeconds * RATE);
    return {from, from + static_cast<std::ptrdiff_t>(seconds * RATE)};
}

class IndexerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned k = 0; k < 3; ++k) {
            tracks.push_back(testing::syntheticMusic(k, TRACK_SECONDS, RATE));
            writeSoundFile(folder / ("music/track" + std::to_string(k) + ".wav"), tracks.back(), RATE);
        }
    }

    IndexerReport indexAll() { return indexInto(*index, 2, IndexerOptions{}.batchTracks); }

    IndexerReport indexInto(IndexFolder& into, unsigned workers, size_t batchTracks)
    {
        // The messages are kept, and the stream freed, also when the run throws.
        struct Messages {
            char* text = nullptr;
            size_t size = 0;
            std::FILE* out = open_memstream(&text, &size);
            std::string& kept;
            ~Messages()
            {
                std::fclose(out);
                kept.assign(text, size);
                std::free(text);
            }
        } stream{.kept = messages};
        IndexerOptions options;
        options.workers = workers;
        options.batchTracks = batchTracks;
        options.progress = ProgressDisplay::NEVER;
        options.out = stream.out;
        return Indexer(into, params, options).run({folder / "music"});
    }

    std::optional<uint32_t> identify(const std::vector<float>& samples)
    {
        auto m = index->matcher().match(samples);
        return m ? std::optional(m->best.track) : std::nullopt;
    }

    uint32_t idOf(const std::string& name)
    {
        for (const FileStamp& s : index->catalogue().stamps())
            if (std::filesystem::path(s.path).filename() == name)
                return s.id;
        ADD_FAILURE() << name << " is not in the catalogue";
        return 0;
    }

    ScratchFolder folder;
    FingerprintParams params;
    std::unique_ptr<IndexFolder> index =
        std::make_unique<IndexFolder>(IndexLocation::resolve(folder / "index"), params, StoreAccess::READ_WRITE);
    std::vector<std::vector<float>> tracks;
    std::string messages;
};

TEST_F(IndexerTest, FirstRunIndexesMusicAndNamesEachUnreadableFileInOneLine)
{
    folder.write("music/sub/broken.mp3", std::string(5000, 'x'));
    folder.write("music/notes.txt", "not music");
    // 40 KB of samples at 1 Hz claim 5.6 hours.
    writeSoundFile(folder / "music/slow.wav", std::vector<float>(20000, 0.1f), 1);
    // A cut-off Ogg file's header claims 2^63 - 1 frames; what it holds is
    // the first half of a piece, indexed as that.
    writeSoundFile(folder / "whole.ogg", testing::syntheticMusic(3, TRACK_SECONDS, RATE), RATE);
    std::filesystem::copy_file(folder / "whole.ogg", folder / "music/cut.ogg");
    std::filesystem::resize_file(folder / "music/cut.ogg", std::filesystem::file_size(folder / "whole.ogg") / 2);
    IndexerReport report = indexAll();
    EXPECT_EQ(report.found, 6u);
    EXPECT_EQ(report.indexed, 4u);
    EXPECT_EQ(report.failed, 2u);
    const std::string music = (std::filesystem::canonical(folder.path()) / "music").string();
    std::istringstream lines(messages);
    std::set<std::string> skipped;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("harklet-server: skipped "))
            skipped.insert(line.substr(0, line.find(": ", 24)));
    EXPECT_EQ(skipped, (std::set<std::string>{"harklet-server: skipped " + music + "/slow.wav",
                                              "harklet-server: skipped " + music + "/sub/broken.mp3"}))
        << messages;

    EXPECT_EQ(index->catalogue().totals().tracks, 4u);
    EXPECT_EQ(identify(slice(tracks[1], 12, 11)), idOf("track1.wav"));
    auto t = index->catalogue().track(idOf("track2.wav"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->info.title, "track2");
    EXPECT_NEAR(t->info.durationSeconds, TRACK_SECONDS, 0.01);
}

using TrackPostings = std::map<uint32_t, std::set<std::pair<uint32_t, Posting>>>;

TrackPostings postingsByTrack(const PostingStore& store)
{
    TrackPostings byTrack;
    store.forEach([&](uint32_t hash, std::span<const Posting> list) {
        for (Posting p : list)
            byTrack[postingTrack(p)].insert({hash, p});
    });
    return byTrack;
}

TEST_F(IndexerTest, SecondRunSkipsUnchangedDropsGoneAndRedoesChangedFiles)
{
    indexAll();
    const TrackPostings first = postingsByTrack(index->store());
    uint32_t gone = idOf("track0.wav");
    uint32_t changedBefore = idOf("track1.wav");
    std::filesystem::remove(folder / "music/track0.wav");
    std::vector<float> replacement = testing::syntheticMusic(99, TRACK_SECONDS, RATE);
    writeSoundFile(folder / "music/track1.wav", replacement, RATE);
    // A rewrite within the same second can keep the mtime; the size differs anyway.
    writeSoundFile(folder / "music/track1.wav", slice(replacement, 0, 24), RATE);

    IndexerReport report = indexAll();
    EXPECT_EQ(report.unchanged, 1u);
    EXPECT_EQ(report.dropped, 1u);
    EXPECT_EQ(report.indexed, 1u);
    EXPECT_FALSE(index->catalogue().track(gone));
    EXPECT_FALSE(index->catalogue().track(changedBefore));
    EXPECT_EQ(index->catalogue().totals().tracks, 2u);
    // Neither the gone file's postings nor the old version's are matched any more.
    EXPECT_EQ(identify(slice(tracks[0], 5, 11)), std::nullopt);
    EXPECT_EQ(identify(slice(tracks[1], 5, 11)), std::nullopt);
    EXPECT_EQ(identify(slice(replacement, 5, 11)), idOf("track1.wav"));

    // The gone and the changed track were removed together: the unchanged
    // track keeps exactly its postings, and the counts the store keeps agree
    // with a walk over what it holds.
    const TrackPostings second = postingsByTrack(index->store());
    EXPECT_EQ(second.count(gone) + second.count(changedBefore), 0u);
    ASSERT_EQ(second.size(), 2u);
    ASSERT_TRUE(first.count(idOf("track2.wav")));
    EXPECT_EQ(second.at(idOf("track2.wav")), first.at(idOf("track2.wav")));
    std::set<uint32_t> hashes;
    uint64_t postings = 0;
    for (const auto& [track, set] : second) {
        postings += set.size();
        for (const auto& [hash, p] : set)
            hashes.insert(hash);
    }
    EXPECT_EQ(index->store().counts().postings, postings);
    EXPECT_EQ(index->store().counts().hashes, hashes.size());

    IndexerReport third = indexAll();
    EXPECT_EQ(third.indexed, 0u);
    EXPECT_EQ(third.unchanged, 2u);
}

TEST_F(IndexerTest, NearDuplicateJoinsTheGroupAndStillMatches)
{
    indexAll();
    writeSoundFile(folder / "music/other album/track2 again.wav", tracks[2], RATE);
    IndexerReport report = indexAll();
    EXPECT_EQ(report.indexed, 1u);
    EXPECT_EQ(report.duplicates, 1u);
    uint32_t original = idOf("track2.wav");
    EXPECT_EQ(index->catalogue().groupOf(idOf("track2 again.wav")), original);
    EXPECT_EQ(index->catalogue().groupOf(idOf("track1.wav")), idOf("track1.wav"));
    // Its duplicate is no runner-up: the query is still accepted.
    auto answer = identify(slice(tracks[2], 20, 11));
    ASSERT_TRUE(answer);
    EXPECT_EQ(index->catalogue().groupOf(*answer), original);
}

TEST_F(IndexerTest, DuplicatesWithinOneBatchAreGroupedToo)
{
    writeSoundFile(folder / "music/track0 copy.wav", tracks[0], RATE);
    IndexerReport report = indexAll();
    EXPECT_EQ(report.indexed, 4u);
    EXPECT_EQ(report.duplicates, 1u);
    EXPECT_EQ(index->catalogue().groupOf(idOf("track0.wav")), index->catalogue().groupOf(idOf("track0 copy.wav")));
}

// Everything an index says about a folder: each file's id and group, and
// every posting.
struct IndexContents {
    std::map<std::string, std::pair<uint32_t, uint32_t>> idAndGroupByFile;
    TrackPostings postings;
    bool operator==(const IndexContents&) const = default;
};

IndexContents contentsOf(IndexFolder& index)
{
    IndexContents c;
    for (const FileStamp& s : index.catalogue().stamps())
        c.idAndGroupByFile[std::filesystem::path(s.path).filename()] = {s.id,
                                                                        index.catalogue().groupOf(s.id).value_or(0)};
    c.postings = postingsByTrack(index.store());
    return c;
}

TEST_F(IndexerTest, TheSameFolderGivesTheSameIndexWhateverTheThreadsAndBatches)
{
    // The first file in the scan's order takes longest to analyse, so with
    // several threads it finishes last; two files are one recording, and a
    // third holds the first half of the long one.
    const std::vector<float> longPiece = testing::syntheticMusic(7, 90, RATE);
    writeSoundFile(folder / "music/a long.wav", longPiece, RATE);
    writeSoundFile(folder / "music/track1 copy.wav", tracks[1], RATE);
    writeSoundFile(folder / "music/z first half.wav", slice(longPiece, 0, 45), RATE);

    IndexFolder other(IndexLocation::resolve(folder / "other index"), params, StoreAccess::READ_WRITE);
    const IndexerReport one = indexInto(*index, 1, 1);
    const IndexerReport four = indexInto(other, 4, 64);
    EXPECT_EQ(one.indexed, 6u);
    EXPECT_EQ(four.indexed, 6u);
    const IndexContents a = contentsOf(*index), b = contentsOf(other);
    EXPECT_EQ(a.idAndGroupByFile, b.idAndGroupByFile);
    EXPECT_TRUE(a.postings == b.postings) << "the postings differ";

    // Ids follow the scan's order (paths sorted), and a duplicate joins the
    // group of the one before it.
    const std::vector<std::string> scanOrder{"a long.wav", "track0.wav", "track1 copy.wav",
                                             "track1.wav", "track2.wav", "z first half.wav"};
    for (size_t i = 0; i < scanOrder.size(); ++i)
        EXPECT_EQ(a.idAndGroupByFile.at(scanOrder[i]).first, i + 1) << scanOrder[i];
    EXPECT_EQ(a.idAndGroupByFile.at("track1.wav").second, a.idAndGroupByFile.at("track1 copy.wav").first);
}

TEST_F(IndexerTest, ThreadsByDefaultFollowTheCpuMask)
{
    // This thread may run on one core only: the default is one analysis
    // thread, whatever the machine has (three files would allow three).
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    IndexerReport report;
    {
        IndexerOptions options;
        options.progress = ProgressDisplay::NEVER;
        Indexer indexer(*index, params, options);
        sched_setaffinity(0, sizeof all, &all);
        report = indexer.run({folder / "music"});
    }
    EXPECT_EQ(report.workers, 1u);
    EXPECT_EQ(report.indexed, 3u);
}

TEST_F(IndexerTest, TracksLeftPendingByAnInterruptedRunAreRemovedAndRedone)
{
    // What a run killed between writing postings and completing the track leaves.
    TrackInfo info;
    info.path = (std::filesystem::canonical(folder.path()) / "music/track0.wav").string();
    info.title = "half done";
    uint32_t pending = index->catalogue().addPending(info);
    std::vector<Landmark> landmarks = fingerprint(tracks[0], FingerprintMode::INDEX, params);
    std::vector<Posting> postings;
    std::vector<HashPostings> batch;
    for (const Landmark& l : landmarks)
        postings.push_back(makePosting(pending, l.frame));
    for (size_t i = 0; i < landmarks.size(); ++i)
        batch.push_back({landmarks[i].hash, std::span<const Posting>(&postings[i], 1)});
    std::sort(batch.begin(), batch.end(), [](auto& a, auto& b) { return a.hash < b.hash; });
    batch.erase(std::unique(batch.begin(), batch.end(), [](auto& a, auto& b) { return a.hash == b.hash; }),
                batch.end());
    index->store().appendBatch(batch);
    EXPECT_EQ(identify(slice(tracks[0], 5, 11)), std::nullopt); // pending: never an answer

    IndexerReport report = indexAll();
    EXPECT_EQ(report.cleanedUp, 1u);
    EXPECT_EQ(report.indexed, 3u);
    EXPECT_FALSE(index->catalogue().track(pending));
    EXPECT_EQ(index->catalogue().track(idOf("track0.wav"))->info.title, "track0");
    EXPECT_EQ(identify(slice(tracks[0], 5, 11)), idOf("track0.wav"));
    size_t leftOver = 0;
    index->store().forEach([&](uint32_t, std::span<const Posting> list) {
        leftOver += static_cast<size_t>(
            std::count_if(list.begin(), list.end(), [&](Posting p) { return postingTrack(p) == pending; }));
    });
    EXPECT_EQ(leftOver, 0u);
}

TEST_F(IndexerTest, RunWhileAnotherHoldsTheIndexIsRefused)
{
    // What another index process holds while it runs.
    std::string lockFile = index->location().catalogue + ".lock";
    int held = open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    try {
        indexAll();
        ADD_FAILURE() << "a second run went ahead";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("another harklet-server index"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(index->catalogue().stamps().empty());
    close(held);
    EXPECT_EQ(indexAll().indexed, 3u);
}

} // namespace
} // namespace harklet::server
