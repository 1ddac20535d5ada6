// Indexing and identifying through the real path: sound files decoded and
// resampled, fingerprinted into an LMDB index, then phone-like queries (an
// 11 s excerpt, 8 kHz, noise, a speed change, the client's upload image)
// parsed and matched. Tracks left out, noise and silence must find nothing;
// duplicates must not defeat each other.
#include "server/match/Matcher.h"
#include "server/audio/Decoder.h"
#include "server/audio/Resampler.h"
#include "server/store/PostingBatch.h"
#include "server/upload/UploadParser.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;
using testing::syntheticMusic;

constexpr uint32_t SOURCE_RATE = 16000;
constexpr double TRACK_SECONDS = 40.0;
constexpr uint32_t TRACKS = 10;
// A piece that is never indexed, and the track id that is indexed twice.
constexpr uint32_t LEFT_OUT = 99;
constexpr uint32_t DUPLICATE_OF = 3, DUPLICATE_ID = 103;

class MatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new fs::path(fs::temp_directory_path() / ("matcher-test-" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        {
            auto store = openStore((*dir_ / "index").string(), FingerprintParams{}, StoreAccess::READ_WRITE);
            PostingBatch batch;
            for (uint32_t track = 1; track <= TRACKS; ++track) {
                // Every other file is FLAC, all at 16 kHz: the decoder
                // resamples them as it would a real collection.
                const std::string path =
                    (*dir_ / ("track" + std::to_string(track) + (track % 2 ? ".flac" : ".wav"))).string();
                writeFile(path, source(track),
                          track % 2 ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16 : SF_FORMAT_WAV | SF_FORMAT_PCM_16);
                const DecodeResult decoded = Decoder::decodeFile(path);
                ASSERT_TRUE(decoded.ok()) << decoded.error;
                const auto landmarks = fingerprint(decoded.samples, FingerprintMode::INDEX, FingerprintParams{});
                batch.add(track, landmarks);
                if (track == DUPLICATE_OF)
                    batch.add(DUPLICATE_ID, landmarks);
            }
            store->appendBatch(batch.groups());
        }
        store_ = openStore((*dir_ / "index").string(), FingerprintParams{}, StoreAccess::READ_ONLY).release();
    }
    static void TearDownTestSuite()
    {
        delete store_;
        fs::remove_all(*dir_);
        delete dir_;
    }

    static const std::vector<float>& source(uint32_t piece)
    {
        static std::map<uint32_t, std::vector<float>> cache;
        auto& s = cache[piece];
        if (s.empty())
            s = syntheticMusic(piece, TRACK_SECONDS, SOURCE_RATE);
        return s;
    }

    static void writeFile(const std::string& path, const std::vector<float>& samples, int format)
    {
        SF_INFO info{};
        info.samplerate = SOURCE_RATE;
        info.channels = 1;
        info.format = format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        sf_write_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(f);
    }

    // What the phone would upload: 11 s from `atSeconds` of the piece played
    // at `speed`, at 8 kHz, with pink noise at `snrDb` (none when above 90).
    static std::vector<uint8_t> query(uint32_t piece, double atSeconds, double speed, double snrDb)
    {
        const auto& s = source(piece);
        const std::size_t begin = static_cast<std::size_t>(atSeconds * SOURCE_RATE);
        const std::size_t length = static_cast<std::size_t>(11.5 * speed * SOURCE_RATE);
        std::vector<float> excerpt(s.begin() + begin, s.begin() + std::min(s.size(), begin + length));
        // Played faster: the same samples at a higher rate, then back to 8 kHz.
        std::vector<float> at8k = resample(excerpt, SOURCE_RATE * speed, 8000);
        at8k.resize(88000);
        if (snrDb < 90) {
            const auto n = testing::noise(at8k.size(), testing::rms(at8k) / std::pow(10.0f, snrDb / 20.0f), 42);
            for (std::size_t i = 0; i < at8k.size(); ++i)
                at8k[i] += n[i];
        }
        return testing::clientUpload(at8k);
    }

    static MatchDetail identify(const std::vector<uint8_t>& upload, GroupOf groups = sameGroupForDuplicate)
    {
        const UploadResult parsed = parseUpload(upload);
        EXPECT_TRUE(parsed.ok()) << parsed.error;
        return Matcher(*store_, FingerprintParams{}, std::move(groups)).matchDetailed(parsed.samples);
    }

    static std::optional<uint32_t> sameGroupForDuplicate(uint32_t track)
    {
        return track == DUPLICATE_ID ? DUPLICATE_OF : track;
    }

    static fs::path* dir_;
    static PostingStore* store_;
};

fs::path* MatcherTest::dir_ = nullptr;
PostingStore* MatcherTest::store_ = nullptr;

TEST_F(MatcherTest, PhoneLikeQueriesNameTheTrackAndWhereTheyStart)
{
    struct Case {
        uint32_t piece;
        double atSeconds;
        double speed;
        double snrDb;
    };
    const Case cases[] = {
        {1, 0.0, 1.0, 99},   {2, 17.3, 1.0, 99}, {5, 25.0, 1.0, 10},  {7, 8.0, 1.0, 0},
        {8, 12.0, 1.02, 99}, {9, 3.0, 0.98, 10}, {10, 20.0, 1.01, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("piece " + std::to_string(c.piece) + " at " + std::to_string(c.atSeconds) + " s, speed " +
                     std::to_string(c.speed) + ", SNR " + std::to_string(c.snrDb));
        const MatchDetail d = identify(query(c.piece, c.atSeconds, c.speed, c.snrDb));
        ASSERT_TRUE(d.accepted) << "best " << (d.best ? d.best->track : 0) << " score " << (d.best ? d.best->score : 0);
        EXPECT_EQ(d.best->track, c.piece);
        EXPECT_NEAR(d.best->offsetMs, c.atSeconds * 1000.0, 40.0);
        // The nearest speed pass, or its neighbour with a drift slope.
        EXPECT_NEAR(d.best->speed, c.speed, 0.0081);
        if (c.snrDb > 90) {
            EXPECT_GE(d.best->alignedSeconds, 10u) << "a clean query aligns in nearly every second";
        }
        if (c.speed == 1.0) {
            EXPECT_EQ(d.passes, 1u) << "an exact-speed query needs one pass";
        }
    }
}

// A speed between two passes drifts along the query; scoring along drift
// slopes gathers the hits that a single offset bin splits.
TEST_F(MatcherTest, DriftSlopesGatherQueriesBetweenSpeedPasses)
{
    FingerprintParams noDrift;
    noDrift.driftSlopes.clear();
    uint32_t with = 0, without = 0;
    for (uint32_t piece : {1, 2, 5, 6}) {
        const UploadResult parsed = parseUpload(query(piece, 5.0, piece % 2 ? 1.004 : 0.996, 10));
        const auto a = Matcher(*store_, FingerprintParams{}, sameGroupForDuplicate).matchDetailed(parsed.samples);
        const auto b = Matcher(*store_, noDrift, sameGroupForDuplicate).matchDetailed(parsed.samples);
        ASSERT_TRUE(a.best && b.best);
        EXPECT_EQ(a.best->track, piece);
        EXPECT_NEAR(a.best->offsetMs, 5000.0, 40.0);
        with += a.best->score;
        without += b.best->score;
    }
    EXPECT_GT(with, without * 6 / 5) << "drift slopes should find a fifth more aligned hits";
}

TEST_F(MatcherTest, LeftOutTracksNoiseAndSilenceFindNothing)
{
    const std::vector<uint8_t> uploads[] = {
        query(LEFT_OUT, 5.0, 1.0, 99),
        query(LEFT_OUT + 1, 20.0, 1.0, 10),
        testing::clientUpload(testing::noise(88000, 0.1f, 5)),
        testing::clientUpload(std::vector<float>(88000, 0.0f)),
    };
    // The speeds 0.8 and 1.6 % either side of 1.00 are always ranked before
    // giving up; the others only beside a speed that found something.
    const FingerprintParams p;
    for (const auto& upload : uploads) {
        const MatchDetail d = identify(upload);
        EXPECT_FALSE(d.accepted) << "named track " << d.best->track << " with score " << d.best->score;
        EXPECT_GE(d.passes, 5u);
        EXPECT_LE(d.passes, p.speeds.size() + p.reanalysedSpeeds);
    }
}

// A coarse speed that scores high is analysed, or the better speed beside
// it, before the other speeds are ranked: the same answer as the whole
// ladder of ranking passes, in fewer passes. So high a ranking pass names the
// track itself unless its bar is out of reach; then it is analysed in full.
TEST_F(MatcherTest, AStrongCoarseSpeedIsAnalysedBeforeTheRestAreRanked)
{
    FingerprintParams wholeLadder;
    wholeLadder.rankStrongScore = std::numeric_limits<uint32_t>::max();
    FingerprintParams fullAnalysis;
    fullAnalysis.rankAcceptScore = std::numeric_limits<uint32_t>::max();
    for (double speed : {1.012, 0.988})
        for (const FingerprintParams& params : {FingerprintParams{}, fullAnalysis}) {
            SCOPED_TRACE("speed " + std::to_string(speed) +
                         (params.rankAcceptScore == fullAnalysis.rankAcceptScore ? ", full analysis" : ""));
            const UploadResult parsed = parseUpload(query(4, 6.0, speed, 99));
            ASSERT_TRUE(parsed.ok());
            const auto early = Matcher(*store_, params, sameGroupForDuplicate).matchDetailed(parsed.samples);
            const auto whole = Matcher(*store_, wholeLadder, sameGroupForDuplicate).matchDetailed(parsed.samples);
            ASSERT_TRUE(early.accepted && whole.accepted);
            EXPECT_EQ(early.best->track, 4u);
            EXPECT_NEAR(early.best->offsetMs, 6000.0, 40.0);
            EXPECT_EQ(early.best->speed, whole.best->speed);
            // The first pass, four coarse ones, the two beside the strongest
            // and the one that names the track.
            EXPECT_EQ(early.passes, 8u);
            EXPECT_LT(early.passes, whole.passes);
        }
}

// The tool that chooses the speed gates replays the matcher's order of
// passes over what every speed found; it must name what the matcher names,
// in as many passes, or the gates it chooses are chosen for another matcher.
TEST_F(MatcherTest, TheSpeedGatesToolReplaysTheMatchersPasses)
{
    const fs::path tool = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "server" /
                          "eval" / "speed-gates";
    // Speeds on and off the passes, and noise from none to where the scores
    // sit at the gates: the neighbour gates or the number of speeds analysed
    // afresh one higher or lower changes what one of these queries costs.
    const double speeds[] = {1.0, 0.996, 1.012, 0.98, 1.004, 0.988, 1.02, 0.992, 1.008};
    const double snrs[] = {99, 3, 0, -3, -5, -6};
    const FingerprintParams p;
    const Matcher matcher(*store_, p, sameGroupForDuplicate);
    const fs::path csv = *dir_ / "every-speed.csv";
    std::ofstream out(csv);
    out << "upload,speed,ranking_accepted,ranking_group,ranking_score,ranking_runner_score,ranking_seconds,"
           "full_accepted,full_group,full_score,full_runner_score,full_seconds\n";
    auto pass = [&](const MatchDetail& d) {
        const auto group = d.best ? sameGroupForDuplicate(d.best->track) : std::nullopt;
        out << ',' << d.accepted << ',' << group.value_or(0) << ',' << (d.best ? d.best->score : 0) << ','
            << (d.runnerUp ? d.runnerUp->score : 0) << ',' << (d.best ? d.best->alignedSeconds : 0);
    };
    std::map<std::string, std::pair<uint32_t, uint32_t>> named; // upload: group (0: none), passes
    for (uint32_t k = 0; k < 60; ++k) {
        const uint32_t piece = k % 6 == 5 ? LEFT_OUT : 1 + k % TRACKS;
        const UploadResult parsed = parseUpload(query(piece, 2.0 + k % 7 * 3.0, speeds[k % 9], snrs[k % 6]));
        ASSERT_TRUE(parsed.ok());
        const std::string name = "q" + std::to_string(k);
        for (const auto& s : matcher.scoreEverySpeed(parsed.samples)) {
            char speed[16];
            std::snprintf(speed, sizeof speed, "%.3f", s.speed);
            out << name << ',' << speed;
            pass(s.ranking);
            pass(s.full);
            out << '\n';
        }
        const MatchDetail d = matcher.matchDetailed(parsed.samples);
        named[name] = {d.accepted ? *sameGroupForDuplicate(d.best->track) : 0, d.passes};
    }
    out.close();

    const std::string replay = "import csv, importlib.machinery, importlib.util, sys\n"
                               "loader = importlib.machinery.SourceFileLoader('gates', sys.argv[1])\n"
                               "gates = importlib.util.module_from_spec(importlib.util.spec_from_loader('gates', "
                               "loader))\n"
                               "loader.exec_module(gates)\n"
                               "uploads = {}\n"
                               "for r in csv.DictReader(open(sys.argv[2])):\n"
                               "    uploads.setdefault(r['upload'], []).append({k: float(v) if k == 'speed' else "
                               "int(v) for k, v in r.items() if k != 'upload'})\n"
                               "defaults = {name: value for name, (_, value) in gates.GATES.items()}\n"
                               "for u, speeds in uploads.items():\n"
                               "    group, ranking, full = gates.replay(speeds, defaults)\n"
                               "    print(u, group or 0, ranking + full)\n";
    const fs::path script = *dir_ / "replay.py";
    std::ofstream(script) << replay;
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + tool.string() + "' '" +
                                csv.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    std::array<char, 4096> buffer{};
    for (std::size_t got; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        text.append(buffer.data(), got);
    ASSERT_EQ(pclose(pipe), 0) << text;

    std::istringstream lines(text);
    std::string upload;
    uint32_t group = 0, passes = 0, replayed = 0, accepted = 0, beyondFirst = 0;
    while (lines >> upload >> group >> passes) {
        SCOPED_TRACE(upload);
        ASSERT_TRUE(named.count(upload));
        EXPECT_EQ(group, named[upload].first);
        EXPECT_EQ(passes, named[upload].second);
        ++replayed;
        accepted += group != 0;
        beyondFirst += passes > 1;
    }
    EXPECT_EQ(replayed, named.size());
    // The queries take the matcher down its several paths.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, replayed);
    EXPECT_GT(beyondFirst, replayed / 2);
}

TEST_F(MatcherTest, DuplicatesAreNoRunnerUpGroupedOrNot)
{
    const auto upload = query(DUPLICATE_OF, 10.0, 1.0, 99);
    const MatchDetail grouped = identify(upload);
    ASSERT_TRUE(grouped.accepted);
    EXPECT_TRUE(grouped.best->track == DUPLICATE_OF || grouped.best->track == DUPLICATE_ID);
    // Without the group the two copies hold the same sound at the same
    // offset: the first of the tie is named, and the runner-up is another
    // piece's chance hits.
    const MatchDetail ungrouped = identify(upload, [](uint32_t t) { return std::optional<uint32_t>(t); });
    ASSERT_TRUE(ungrouped.accepted);
    EXPECT_EQ(ungrouped.best->track, DUPLICATE_OF);
    ASSERT_TRUE(ungrouped.runnerUp);
    EXPECT_NE(ungrouped.runnerUp->track, DUPLICATE_ID);
    EXPECT_LT(ungrouped.runnerUp->score * 10, ungrouped.best->score);
}

// One track holds another's first 25 seconds 15 seconds in: a query from
// that stretch aligns with both at their own offsets and is named, while
// the better of the two wins.
TEST_F(MatcherTest, ATrackThatHoldsAnothersSoundIsNoRunnerUp)
{
    const auto& inner = source(1);
    std::vector<float> outer(source(2).begin(), source(2).begin() + 15 * SOURCE_RATE);
    outer.insert(outer.end(), inner.begin(), inner.begin() + 25 * SOURCE_RATE);
    auto store = openStore((*dir_ / "contains").string(), FingerprintParams{}, StoreAccess::READ_WRITE);
    PostingBatch batch;
    batch.add(1, fingerprint(resample(inner, SOURCE_RATE, 8000), FingerprintMode::INDEX, FingerprintParams{}));
    batch.add(2, fingerprint(resample(outer, SOURCE_RATE, 8000), FingerprintMode::INDEX, FingerprintParams{}));
    store->appendBatch(batch.groups());
    const UploadResult parsed = parseUpload(query(1, 5.0, 1.0, 10));
    const auto d = Matcher(*store, FingerprintParams{}, [](uint32_t t) {
                       return std::optional<uint32_t>(t);
                   }).matchDetailed(parsed.samples);
    ASSERT_TRUE(d.accepted);
    EXPECT_TRUE(!d.runnerUp || d.runnerUp->score * 10 < d.best->score);
    const int64_t expectedMs = d.best->track == 1 ? 5000 : 20000;
    EXPECT_NEAR(d.best->offsetMs, expectedMs, 40.0);
}

// A track that holds some of the query's hashes at every frame lines up with
// each of their query frames at any offset: without the stop list such a
// track outscores the true one's runner-up margin.
TEST_F(MatcherTest, StopListKeepsEverywhereHashesFromVoting)
{
    const UploadResult parsed = parseUpload(query(1, 0.0, 1.0, 99));
    std::set<uint32_t> queryHashes;
    for (const Landmark& l : fingerprint(parsed.samples, FingerprintMode::QUERY, FingerprintParams{}))
        queryHashes.insert(l.hash);
    ASSERT_GE(queryHashes.size(), 100u);

    auto store = openStore((*dir_ / "stoplist").string(), FingerprintParams{}, StoreAccess::READ_WRITE);
    PostingBatch batch;
    batch.add(1, fingerprint(resample(source(1), SOURCE_RATE, 8000), FingerprintMode::INDEX, FingerprintParams{}));
    constexpr uint32_t JUNK = 77;
    std::vector<Landmark> everywhere;
    for (auto h = queryHashes.begin(); everywhere.size() < 60 * 1000; ++h)
        for (uint32_t f = 0; f < 1000; ++f)
            everywhere.push_back({*h, f});
    batch.add(JUNK, everywhere);
    store->appendBatch(batch.groups());

    FingerprintParams noStopList;
    noStopList.stopListMinimum = 1'000'000;
    auto own = [](uint32_t t) { return std::optional<uint32_t>(t); };
    const auto without = Matcher(*store, noStopList, own).matchDetailed(parsed.samples);
    ASSERT_TRUE(without.best && without.runnerUp);
    EXPECT_TRUE(without.best->track == JUNK || without.runnerUp->track == JUNK);
    EXPECT_FALSE(without.accepted) << "the true track should not clear the junk by the accept rule's margin";

    // In an index this small the junk itself lifts the mean list length, so
    // the limit is set by its floor here.
    FingerprintParams stopList;
    stopList.stopListFactor = 1.0f;
    stopList.stopListMinimum = 200;
    const auto with = Matcher(*store, stopList, own).matchDetailed(parsed.samples);
    ASSERT_TRUE(with.accepted);
    EXPECT_EQ(with.best->track, 1u);
    EXPECT_TRUE(!with.runnerUp || with.runnerUp->track != JUNK);
}

TEST_F(MatcherTest, TracksGoneFromTheCatalogueAreNeverNamed)
{
    const auto upload = query(4, 10.0, 1.0, 99);
    const MatchDetail d = identify(upload, [](uint32_t t) { return t == 4 ? std::nullopt : sameGroupForDuplicate(t); });
    EXPECT_FALSE(d.accepted);
    EXPECT_TRUE(!d.best || d.best->track != 4);
}

// The documented rule: score >= 10, >= 2 x the runner-up of another group,
// and aligned hits in >= 4 seconds of the query. Each case sits at one bound.
TEST_F(MatcherTest, AcceptRuleHoldsAtEachBound)
{
    struct Case {
        uint32_t score;
        uint32_t alignedSeconds;
        std::optional<uint32_t> runnerUp;
        bool accepted;
    };
    const Case cases[] = {
        {10, 4, std::nullopt, true},
        {9, 4, std::nullopt, false}, // the lowest score
        {10, 4, 0, true},            // a runner-up with no hits
        {40, 4, std::nullopt, true},
        {40, 3, std::nullopt, false}, // the fewest aligned seconds
        {40, 12, 20, true},
        {39, 12, 20, false}, // twice the runner-up
        {40, 12, 19, true},
        {40, 12, 21, false},
    };
    const Matcher matcher(*store_, FingerprintParams{}, sameGroupForDuplicate);
    for (const Case& c : cases) {
        SCOPED_TRACE("score " + std::to_string(c.score) + " in " + std::to_string(c.alignedSeconds) + " s, runner-up " +
                     (c.runnerUp ? std::to_string(*c.runnerUp) : "none"));
        MatchCandidate best{.track = 1, .score = c.score, .alignedSeconds = c.alignedSeconds};
        std::optional<MatchCandidate> runnerUp;
        // Unrelated audio: another piece, at another offset.
        if (c.runnerUp)
            runnerUp = MatchCandidate{.track = 6, .score = *c.runnerUp, .offsetMs = 21000, .alignedSeconds = 3};
        EXPECT_EQ(matcher.accepts(best, runnerUp), c.accepted);
    }
}

// The indexer's duplicate check asks for the first speed pass alone: one
// pass, accepted or not, and the same answer as a full match when it is.
TEST_F(MatcherTest, FirstSpeedPassOnlyIsOnePass)
{
    const Matcher matcher(*store_, FingerprintParams{}, sameGroupForDuplicate);
    struct Case {
        uint32_t piece;
        double speed;
        bool accepted;
    };
    const Case cases[] = {{2, 1.0, true}, {8, 1.02, false}, {LEFT_OUT, 1.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("piece " + std::to_string(c.piece) + ", speed " + std::to_string(c.speed));
        const UploadResult parsed = parseUpload(query(c.piece, 12.0, c.speed, 99));
        ASSERT_TRUE(parsed.ok());
        const MatchDetail d = matcher.matchDetailed(parsed.samples, SpeedPasses::FIRST);
        EXPECT_EQ(d.passes, 1u);
        EXPECT_EQ(d.accepted, c.accepted);
        const auto m = matcher.match(parsed.samples, SpeedPasses::FIRST);
        EXPECT_EQ(m.has_value(), c.accepted);
        if (m) {
            EXPECT_EQ(m->best.track, c.piece);
            EXPECT_EQ(m->best.speed, 1.0f);
        }
    }
}

} // namespace
} // namespace harklet::server
