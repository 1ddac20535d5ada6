// Fingerprinting on several threads at once (as indexing does on every core)
// gives what one thread gives.
#include "server/fingerprint/Fingerprinter.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>

#include <thread>

namespace harklet::server {
namespace {

TEST(FingerprinterThreaded, ThreadsAgreeWithOneThread)
{
    const FingerprintParams p;
    std::vector<std::vector<float>> pieces;
    for (uint32_t i = 0; i < 4; ++i)
        pieces.push_back(testing::syntheticMusic(10 + i, 6.0));
    std::vector<std::vector<Landmark>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] { results[t] = fingerprint(pieces[t % 4], FingerprintMode::INDEX, p); });
    for (auto& t : threads)
        t.join();
    for (std::size_t t = 0; t < results.size(); ++t) {
        ASSERT_FALSE(results[t].empty());
        EXPECT_TRUE(results[t] == fingerprint(pieces[t % 4], FingerprintMode::INDEX, p)) << "thread " << t;
    }
}

} // namespace
} // namespace harklet::server
