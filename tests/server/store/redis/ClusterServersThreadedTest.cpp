// Two `serve` processes on one cluster, as behind one address: both answer the
// same uploads alike and hand out links that work from either; an index run
// that adds, changes and removes tracks while they answer is seen by both
// within seconds, and neither ever names a song other than the one uploaded.
// A second index run beside one is refused. A master killed while both answer
// and an index run writes costs 503s ("try again") for the fail-over only, and
// loses nothing that was acknowledged.
// Every process the test starts is stopped by its id.
#include "server/catalogue/CoverImage.h"
#include "server/http/IdService.h"
#include "server/store/redis/KeySlot.h"
#include "tests/server/support/RedisClusterHarness.h"
#include "tests/server/support/ScratchFolder.h"
#include "tests/server/support/ServerProcess.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

namespace harklet::server {
namespace {

// Samples per second of the written WAV files and of the excerpts cut from them. Both sides must
// use the same value, since upload() turns seconds into sample offsets with it.
constexpr int RATE = 8000;

// Takes the text between the first opening and the first closing tag of that name, without parsing
// the rest. A missing tag and an empty one both give "", which the tests read as "no song named".
// The b < a check keeps the length from wrapping round when a closing tag comes first.
std::string field(const std::string& body, const std::string& name)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const size_t a = body.find(open), b = body.find(close);
    return a == std::string::npos || b == std::string::npos || b < a
               ? ""
               : body.substr(a + open.size(), b - a - open.size());
}

using test::slurp;

pid_t start(const std::vector<std::string>& args, const std::string& log) { return test::startServer(args, log, log); }

int finish(pid_t pid) { return test::waitForExit(pid); }

// Each test begins with pieces 1 to 3 already indexed, so a server started by serve() has songs to
// answer with. Tests start servers themselves, and the fixture stops them.
class ClusterServersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<test::RedisClusterHarness>();
        HARKLET_REQUIRE_CLUSTER(*cluster_);
        Picture cover{64, 64, std::vector<uint8_t>(64 * 64 * 3, 120)};
        // Lies beside the sound files so that the tracks have a cover; the ALBUM_ART link is
        // fetched later and must give a JPEG.
        folder_.write("music/cover.jpg", CoverImage::encodeJpeg(cover));
        for (int piece : {1, 2, 3})
            writePiece(piece, piece, "Piece " + std::to_string(piece));
        ASSERT_EQ(index(), 0) << slurp(folder_ / "index.log");
    }

    // Runs before the members are destroyed, so the servers shut down while the cluster still
    // exists. Exit status 0 is required, so a server that crashed during the test fails it here
    // even if each answer was right.
    void TearDown() override
    {
        for (pid_t pid : servers_) {
            kill(pid, SIGTERM);
            EXPECT_EQ(finish(pid), 0);
        }
    }

    // The file number picks the path, the seed the music, and the title both the tag and the key
    // in music_. Writing a file number again with a new title replaces the file but keeps the old
    // title's samples, so excerpts of a song no longer on disk can still be uploaded.
    void writePiece(int file, uint32_t seed, const std::string& title)
    {
        music_[title] = testing::syntheticMusic(seed, 30, RATE);
        test::writeSoundFile(folder_ / ("music/" + std::to_string(file) + ".wav"), music_[title], RATE,
                             {title, "Band", "Album"});
    }

    // Returns without waiting, so that a test can act while the run works; index() is the waiting
    // form. Extra options go in before the folder, which stays the last argument.
    pid_t startIndex(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"index", "--store", cluster_->storeAddress(), "--progress", "never"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(folder_ / "music");
        return start(args, folder_ / "index.log");
    }

    int index() { return finish(startIndex()); }

    // Starts a server on a free port and returns the port once it serves.
    int serve()
    {
        // Numbered by the servers started so far (serve0.log, serve1.log), so the port found below
        // is this server's own.
        const std::string log = folder_ / ("serve" + std::to_string(servers_.size()) + ".log");
        // Port 0 lets the system choose a free port. The id is kept before the wait, so TearDown
        // stops the server even if it never reports a port.
        servers_.push_back(start({"serve", "--store", cluster_->storeAddress(), "--listen", "127.0.0.1:0"}, log));
        std::smatch m;
        const std::regex line("serving on 127\\.0\\.0\\.1:([0-9]+)");
        // Declared outside the lambda because the match holds iterators into this string, and m[1]
        // is read after the wait has ended.
        std::string text;
        test::RedisClusterHarness::waitUntil(
            [&] {
                text = slurp(log);
                return std::regex_search(text, m, line);
            },
            std::chrono::seconds(60));
        // A server that did not report in time leaves the match empty and gives 0, which the tests
        // check for before using the ports.
        return m.empty() ? 0 : std::stoi(m[1]);
    }

    // Cuts 11 seconds starting at second "from" and encodes them as a client would: from = 8 takes
    // samples 64000 up to 152000. The piece must reach at least from + 11 seconds.
    std::string upload(const std::string& title, double from) const
    {
        const auto& music = music_.at(title);
        const std::vector<float> excerpt(music.begin() + static_cast<long>(from * RATE),
                                         music.begin() + static_cast<long>((from + 11) * RATE));
        const auto image = testing::clientUpload(excerpt);
        return std::string(image.begin(), image.end());
    }

    // Makes a client for each call, so the test's threads share no connection. A request that got
    // no answer gives an empty result, so callers test the reply before its status.
    static httplib::Result post(int port, const std::string& body)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        return client.Post((std::string(ID_PATH) + "?id=1017&ownerIdentifier=2422").c_str(), body, "");
    }

    std::unique_ptr<test::RedisClusterHarness> cluster_;
    test::ScratchFolder folder_;
    // Samples by title, including titles whose file has since been removed or overwritten.
    std::map<std::string, std::vector<float>> music_;
    std::vector<pid_t> servers_;
};

TEST_F(ClusterServersTest, TwoServersAnswerAlikeAndFollowAnIndexRun)
{
    const int ports[] = {serve(), serve()};
    ASSERT_TRUE(ports[0] && ports[1]);

    for (const char* title : {"Piece 1", "Piece 2", "Piece 3"}) {
        std::string bodies[2];
        for (int s = 0; s < 2; ++s) {
            const auto reply = post(ports[s], upload(title, 8));
            ASSERT_TRUE(reply && reply->status == 200) << title;
            EXPECT_EQ(field(reply->body, "TRACK_TITLE"), title);
            // Links carry the port of the server that answered, so it is replaced by a fixed word;
            // otherwise two equal answers would differ.
            bodies[s] = std::regex_replace(reply->body, std::regex(":" + std::to_string(ports[s]) + "/"), ":PORT/");
        }
        EXPECT_EQ(bodies[0], bodies[1]) << title;
        // The cover link handed out by one server works on the other.
        const std::string art = field(bodies[0], "ALBUM_ART");
        // Only the path is kept: the host part now holds the placeholder instead of a port, and
        // the request goes to the second server anyway.
        const size_t path = art.find("/art/");
        ASSERT_NE(path, std::string::npos) << bodies[0];
        httplib::Client other("127.0.0.1", ports[1]);
        const auto cover = other.Get(art.substr(path).c_str());
        ASSERT_TRUE(cover);
        EXPECT_EQ(cover->status, 200);
        EXPECT_EQ(cover->get_header_value("Content-Type"), "image/jpeg");
        // The ringtone is cut from the track's file, read at its indexed path.
        const std::string ringer = field(bodies[0], "RINGER");
        const auto tone = other.Get(ringer.substr(ringer.find("/ringer/")).c_str());
        ASSERT_TRUE(tone);
        EXPECT_EQ(tone->status, 200) << ringer;
    }

    // Fetched while Piece 3 is still indexed; after the run that removes it, the same path must
    // give 404.
    std::string gonePage;
    {
        const auto reply = post(ports[0], upload("Piece 3", 8));
        ASSERT_TRUE(reply);
        const std::string link = field(reply->body, "FULL_SONG");
        gonePage = link.substr(link.find("/song/"));
    }

    // Uploads of the songs that change keep coming while the index run works:
    // each is answered with its own song or none at all.
    const std::map<std::string, std::string> uploads = {{"Piece 2", upload("Piece 2", 12)},
                                                        {"Piece 3", upload("Piece 3", 12)}};
    std::atomic<bool> stopping{false};
    std::atomic<int> answered{0}, wrong{0};
    std::string wrongAnswer;
    // Uses only the bodies encoded above, never music_, which writePiece() changes while this
    // thread runs. i % 2 picks song and server together: Piece 2 goes to the first server, Piece 3
    // to the second.
    std::thread checker([&] {
        for (int i = 0; !stopping; ++i) {
            const auto& [title, body] = *std::next(uploads.begin(), i % 2);
            const auto reply = post(ports[i % 2], body);
            if (!reply || reply->status != 200)
                continue;
            ++answered;
            const std::string named = field(reply->body, "TRACK_TITLE");
            // An empty title is allowed, as the song may already have left the index; only another
            // song's name counts as wrong.
            if (!named.empty() && named != title) {
                ++wrong;
                wrongAnswer = title + " answered as " + named;
            }
        }
    });

    // One removal, one changed file and one new file, all taken in by a single index run.
    std::filesystem::remove(folder_ / "music/3.wav");
    writePiece(2, 7, "Piece 2 remade");
    writePiece(4, 4, "Piece 4");
    ASSERT_EQ(index(), 0) << slurp(folder_ / "index.log");
    const auto indexed = std::chrono::steady_clock::now();

    const std::string fresh = upload("Piece 4", 8), remade = upload("Piece 2 remade", 8);
    for (int port : ports)
        EXPECT_TRUE(test::RedisClusterHarness::waitUntil(
            [&] {
                const auto reply = post(port, fresh);
                return reply && field(reply->body, "TRACK_TITLE") == "Piece 4";
            },
            std::chrono::seconds(60)));
    // Covers the waits for both servers together, so their sum must stay under a minute, not just
    // each one.
    const double seenAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - indexed).count();
    EXPECT_LT(seenAfter, 60.0);
    stopping = true;
    checker.join();
    // Without an answer, the check for wrong names would pass having tested nothing.
    EXPECT_GT(answered, 0);
    EXPECT_EQ(wrong, 0) << wrongAnswer;

    for (int port : ports) {
        httplib::Client client("127.0.0.1", port);
        const auto page = client.Get(gonePage.c_str());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 404) << "the page of a removed track";
        for (const auto& [title, body] : uploads) {
            const auto reply = post(port, body);
            ASSERT_TRUE(reply && reply->status == 200);
            EXPECT_EQ(field(reply->body, "TRACK_TITLE"), "") << title << " is gone from the index";
        }
        const auto reply = post(port, remade);
        ASSERT_TRUE(reply && reply->status == 200);
        EXPECT_EQ(field(reply->body, "TRACK_TITLE"), "Piece 2 remade");
    }
}

TEST_F(ClusterServersTest, AMasterKilledWhileServersAnswerAndAnIndexRunWritesCostsOnlyTheFailOver)
{
    const int ports[] = {serve(), serve()};
    ASSERT_TRUE(ports[0] && ports[1]);
    for (int piece = 4; piece <= 9; ++piece)
        writePiece(piece, piece, "Piece " + std::to_string(piece));

    using Clock = std::chrono::steady_clock;
    // Both times are kept so that a 503 can be set against the fail-over. A request with no reply
    // has status -1, which fails the check for 200 below.
    struct Answer {
        Clock::time_point sent, answered;
        int status;
        std::string title;
    };
    const std::string known = upload("Piece 1", 8);
    std::atomic<bool> stopping{false};
    std::vector<Answer> answers; // the sender's until it is joined
    // Lets the main thread follow progress without touching the vector, which the sender is still
    // growing.
    std::atomic<size_t> answersSent{0};
    std::thread sender([&] {
        for (int i = 0; !stopping; ++i) {
            const auto at = Clock::now();
            const auto reply = post(ports[i % 2], known);
            answers.push_back(
                {at, Clock::now(), reply ? reply->status : -1, reply ? field(reply->body, "TRACK_TITLE") : ""});
            ++answersSent;
        }
    });

    const pid_t run = startIndex({"--batch", "1", "--jobs", "1"});
    // A second run beside it is refused in one line.
    const std::string lockKey = "harklet:{catalogue}:index-lock";
    // Waits until the first run holds the lock; otherwise the second could take it and the wrong
    // one be refused. The key is asked for at the master of its slot, which Redis Cluster computes
    // from the text in braces alone.
    ASSERT_TRUE(test::RedisClusterHarness::waitUntil(
        [&] {
            const auto held = cluster_->command(cluster_->masterOfSlot(keySlot(lockKey)), {"EXISTS", lockKey});
            return held && held->type == REDIS_REPLY_INTEGER && held->integer == 1;
        },
        std::chrono::seconds(60)));
    const int second =
        finish(start({"index", "--store", cluster_->storeAddress(), "--progress", "never", folder_ / "music"},
                     folder_ / "second.log"));
    const std::string refusal = slurp(folder_ / "second.log");
    EXPECT_EQ(second, 1);
    EXPECT_NE(refusal.find("another harklet-server index is adding music to this index"), std::string::npos) << refusal;
    EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
    // The sender alternates between the ports, so four answers mean two requests to each server
    // before the kill.
    test::RedisClusterHarness::waitUntil([&] { return answersSent >= 4; }, std::chrono::seconds(60));
    const auto killedAt = Clock::now();
    cluster_->kill(cluster_->masterOfSlot(0));
    EXPECT_TRUE(
        test::RedisClusterHarness::waitUntil([&] { return cluster_->clusterSettled(); }, std::chrono::seconds(60)));
    const auto settledAt = Clock::now();
    // The run may survive the fail-over or fail; both are accepted, but a failed run must say how
    // to go on and a repeat must succeed.
    const int runStatus = finish(run);
    const std::string runLog = slurp(folder_ / "index.log");
    if (runStatus != 0) {
        // It names what to do: the same run again, which redoes what it left unfinished
        // (once the lock it could not release has expired).
        EXPECT_NE(runLog.find("run the same index command again"), std::string::npos) << runLog;
        EXPECT_TRUE(test::RedisClusterHarness::waitUntil([&] { return index() == 0; }, std::chrono::seconds(90)))
            << slurp(folder_ / "index.log");
    }
    test::RedisClusterHarness::waitUntil([&] { return answersSent >= 8; }, std::chrono::seconds(60));
    stopping = true;
    sender.join();

    for (const Answer& a : answers) {
        if (a.status == 503) {
            // Compares the time of the answer, not of sending: a request sent just before the kill
            // may rightly get a 503 after it.
            EXPECT_GE(a.answered, killedAt) << "a 503 before the master was killed";
            // Goes by the time of sending, with five seconds' grace: a request sent 3 seconds
            // after the cluster settled may still get a 503, one sent after 6 may not.
            EXPECT_LE(a.sent, settledAt + std::chrono::seconds(5)) << "a 503 well after the fail-over";
        } else {
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.title, "Piece 1");
        }
    }
    // Every track is there, on both servers.
    for (int piece = 1; piece <= 9; ++piece)
        for (int port : ports) {
            // Pieces 4 to 9 were being added when the master died, so finding each one by its
            // sound shows that nothing of them was lost.
            const auto reply = post(port, upload("Piece " + std::to_string(piece), 6));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(field(reply->body, "TRACK_TITLE"), "Piece " + std::to_string(piece)) << runLog;
        }
}

} // namespace
} // namespace harklet::server
