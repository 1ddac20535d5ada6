// Identification end to end with the posting lists on a real cluster: music indexed
// into it, the client's uploads answered by the HTTP service, and a master killed while
// uploads keep coming. While its replica takes over, an upload is answered 503 (the
// client's "try again"), never with a wrong song or a false "no match"; afterwards
// every upload is named right again.
#include "server/http/IdService.h"
#include "server/ingest/Indexer.h"
#include "tests/server/support/RedisClusterHarness.h"
#include "tests/server/support/ScratchFolder.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace harklet::server {
namespace {

// Runs the HTTP identification service over an index held in a cluster and judges its answers
// before, during and after the loss of a master. The fixture writes synthetic pieces as tagged
// sound files, indexes them into the cluster and serves that index from a thread of its own; the
// test cuts excerpts from the same samples and posts them as uploads. While a sender thread keeps
// posting, the test thread kills a master and waits on a shared count of right answers. The
// collected answers are judged once the sender has been joined.
constexpr int RATE = 8000;
constexpr int PIECES = 3;

// The b < a test keeps the length from wrapping below zero. In "<OFFSET_MS>6000</OFFSET_MS>" a is
// 0, b is 15 and the open tag has 11 characters, so 15 - 0 - 11 = 4 characters are returned.
std::string field(const std::string& body, const std::string& name)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const size_t a = body.find(open), b = body.find(close);
    return a == std::string::npos || b == std::string::npos || b < a
               ? "(absent)"
               : body.substr(a + open.size(), b - a - open.size());
}

// Cuts 11 seconds, so from + 11 must lie within the music. Piece 3 starts at 8 s and ends at 19 s
// of its 30.
std::string uploadOf(const std::vector<float>& music, double from)
{
    const std::vector<float> excerpt(music.begin() + static_cast<long>(from * RATE),
                                     music.begin() + static_cast<long>((from + 11) * RATE));
    const auto image = testing::clientUpload(excerpt);
    return std::string(image.begin(), image.end());
}

class RedisIdentifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster_ = std::make_unique<test::RedisClusterHarness>();
        // Leaves SetUp when there is no cluster, with service_ still null; TearDown relies on
        // that.
        HARKLET_REQUIRE_CLUSTER(*cluster_);
        for (int piece = 1; piece <= PIECES; ++piece) {
            music_[piece] = testing::syntheticMusic(piece, 30, RATE);
            test::writeSoundFile(folder_ / ("music/" + std::to_string(piece) + ".flac"), music_[piece], RATE,
                                 {"Piece " + std::to_string(piece), "Band", "Album"});
        }
        location_ = IndexLocation::resolve(cluster_->storeAddress());
        {
            // The enclosing block closes this writing index before the service is made on the same
            // location.
            IndexFolder index(location_, FingerprintParams{}, StoreAccess::READ_WRITE);
            IndexerOptions options;
            options.progress = ProgressDisplay::NEVER;
            Indexer(index, FingerprintParams{}, options).run({folder_ / "music"});
        }
        ServiceOptions options;
        options.port = 0;
        service_ = std::make_unique<IdService>(options, location_, FingerprintParams{}, [](const std::string&) {});
        std::string error;
        // Binding comes before the thread starts, so the port is settled by the time a client asks
        // for it.
        ASSERT_TRUE(service_->bind(error)) << error;
        runner_ = std::thread([this] { service_->run(); });
    }

    void TearDown() override
    {
        if (service_) {
            // The stop must come before the join, which waits for run() to return.
            service_->stop();
            runner_.join();
        }
    }

    std::unique_ptr<test::RedisClusterHarness> cluster_;
    test::ScratchFolder folder_;
    std::map<int, std::vector<float>> music_;
    IndexLocation location_;
    std::unique_ptr<IdService> service_;
    std::thread runner_;
};

TEST_F(RedisIdentifyTest, NamesSongsAndAnswersTryAgainWhileAMasterIsDown)
{
    std::map<int, std::string> uploads;
    httplib::Client client("127.0.0.1", service_->port());
    const std::string path = std::string(ID_PATH) + "?id=1017&ownerIdentifier=2422";
    for (int piece = 1; piece <= PIECES; ++piece) {
        uploads[piece] = uploadOf(music_[piece], 5.0 + piece);
        const auto reply = client.Post(path.c_str(), uploads[piece], "");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        EXPECT_EQ(field(reply->body, "TRACK_TITLE"), "Piece " + std::to_string(piece));
        // Piece 2 is cut at 7 s, so its offset must come back as 7000 ms, give or take 100.
        EXPECT_NEAR(std::stod(field(reply->body, "OFFSET_MS")), (5.0 + piece) * 1000, 100);
    }

    struct Answer {
        std::chrono::steady_clock::time_point sent;
        int status = 0;
        bool right = false;
    };
    std::mutex mutex;
    std::vector<Answer> answers;
    std::atomic<bool> stopping{false};
    std::atomic<int> rightAnswers{0};
    std::thread sender([&] {
        httplib::Client own("127.0.0.1", service_->port());
        for (int i = 0; !stopping; ++i) {
            const int piece = 1 + i % PIECES;
            Answer answer;
            answer.sent = std::chrono::steady_clock::now();
            const auto reply = own.Post(path.c_str(), uploads[piece], "");
            // An upload that got no HTTP answer counts as -1, which the final check treats as a
            // failure, unlike a 503.
            answer.status = reply ? reply->status : -1;
            answer.right =
                reply && reply->status == 200 && field(reply->body, "TRACK_TITLE") == "Piece " + std::to_string(piece);
            rightAnswers += answer.right ? 1 : 0;
            std::lock_guard lock(mutex);
            answers.push_back(answer);
        }
    });
    auto awaitRight = [&](int count) {
        // The target counts from the moment of the call: with 4 right answers so far,
        // awaitRight(3) waits for the seventh.
        const int target = rightAnswers + count;
        return test::RedisClusterHarness::waitUntil([&] { return rightAnswers >= target; }, std::chrono::seconds(30));
    };

    // Shows that the sender is at work before the kill. The checks up to the join are EXPECTs,
    // since an early return would destroy a thread still joinable and end the process.
    EXPECT_TRUE(awaitRight(3));
    cluster_->kill(cluster_->masterOfSlot(0));
    const bool settled =
        test::RedisClusterHarness::waitUntil([&] { return cluster_->clusterSettled(); }, std::chrono::seconds(20));
    const auto settledAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(settled) << "no replica took over";
    EXPECT_TRUE(awaitRight(6));
    stopping = true;
    sender.join();

    int tryAgain = 0;
    for (const Answer& answer : answers) {
        if (answer.status == 503) {
            ++tryAgain;
            // The time of sending counts, so an upload sent before the cluster settled may still
            // be answered 503 afterwards.
            EXPECT_LT(answer.sent, settledAt) << "a 503 after the fail-over";
        } else {
            EXPECT_TRUE(answer.right) << "status " << answer.status << ": a wrong song or a false no-match";
        }
    }
    // Without this the test would pass even if the kill had disturbed no upload at all.
    EXPECT_GT(tryAgain, 0) << "no upload came while the master was down";
}

} // namespace
} // namespace harklet::server
