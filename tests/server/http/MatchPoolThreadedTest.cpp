// The match pool: results and exceptions come back to the caller, and past
// its limit of waiting matches a caller is turned away at once.
#include "server/http/MatchPool.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

namespace harklet::server {
namespace {

TEST(MatchPool, ResultsAndExceptionsComeBackToTheCaller)
{
    MatchPool pool(2, 8);
    EXPECT_EQ(pool.run([] { return 6 * 7; }), 42);
    EXPECT_THROW(pool.run([]() -> int { throw std::runtime_error("store gone"); }), std::runtime_error);
}

TEST(MatchPool, CallersPastTheWaitingLimitAreTurnedAway)
{
    MatchPool pool(1, 1);
    std::latch started(1), release(1);
    std::thread busy([&] {
        pool.run([&] {
            started.count_down();
            release.wait();
            return 1;
        });
    });
    started.wait(); // the only thread is taken
    std::optional<int> waited;
    std::thread waiting([&] { waited = pool.run([] { return 2; }); });
    while (pool.waiting() < 1)
        std::this_thread::yield();
    EXPECT_EQ(pool.run([] { return 3; }), std::nullopt); // the queue is full: turned away at once
    release.count_down();
    busy.join();
    waiting.join();
    EXPECT_EQ(waited, 2);
}

} // namespace
} // namespace harklet::server
