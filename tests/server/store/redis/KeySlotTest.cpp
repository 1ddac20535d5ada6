// Slot hashing, posting keys and store addresses: the parts of the cluster client that
// need no cluster. The slots of real keys are checked against a live cluster in
// RedisClusterTest.
#include "server/store/redis/KeySlot.h"
#include "server/store/redis/RedisKeys.h"
#include "server/store/redis/RedisPostingStore.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>

namespace harklet::server {
namespace {

TEST(KeySlot, Crc16IsXmodem)
{
    // The published check value of CRC-16/XMODEM.
    EXPECT_EQ(crc16("123456789"), 0x31C3);
    EXPECT_EQ(crc16(""), 0);
    EXPECT_EQ(keySlot("123456789"), 0x31C3 % 16384);
}

TEST(KeySlot, HashTagRules)
{
    struct Case {
        const char* key;
        const char* hashed;
    };
    const Case cases[] = {
        {"{user1000}.following", "user1000"},
        {"foo{bar}{zap}", "bar"},     // only the first tag counts
        {"foo{}{bar}", "foo{}{bar}"}, // an empty first tag: the whole key
        {"foo{{bar}}zap", "{bar"},    // from the first '{' to the next '}'
        {"foo{bar", "foo{bar"},       // no closing brace
        {"}foo{", "}foo{"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hashedPart(c.key), c.hashed) << c.key;
        EXPECT_EQ(keySlot(c.key), keySlot(c.hashed)) << c.key;
    }
}

TEST(PostingKeys, NeverHoldAHashTagAndReadBack)
{
    std::mt19937 random(7);
    std::vector<uint32_t> hashes{0, 1, 0x7B, 0x7D, 0x7B7D, 0xFFFFFF, 0xFFFFFFFF};
    for (int i = 0; i < 10000; ++i)
        hashes.push_back(random());
    std::set<std::string> keys;
    for (uint32_t hash : hashes) {
        const std::string key = postingKey(hash);
        ASSERT_EQ(key.size(), POSTING_KEY_SIZE);
        EXPECT_EQ(key.find_first_of("{}"), std::string::npos) << hash;
        EXPECT_EQ(hashedPart(key), key);
        uint32_t back = 0;
        ASSERT_TRUE(parsePostingKey(key, back));
        EXPECT_EQ(back, hash);
        keys.insert(key);
    }
    std::set<uint32_t> distinct(hashes.begin(), hashes.end());
    EXPECT_EQ(keys.size(), distinct.size());

    uint32_t ignored = 0;
    using namespace std::string_view_literals;
    for (std::string_view other :
         {"harklet:counts"sv, ""sv, "\x80\x80\x80\x80"sv, "\x80\x80\x80\x80\x80\x80"sv, "\x80\x80\x00\x80\x80"sv})
        EXPECT_FALSE(parsePostingKey(other, ignored)) << other.size();
    // Five 7-bit digits reach past 32 bits: such a key is not one of ours.
    EXPECT_FALSE(parsePostingKey("\xFF\xFF\xFF\xFF\xFF", ignored));
}

TEST(PostingKeys, SpreadOverTheSlots)
{
    // Hashes of the fingerprint's layout (f1 9 bits, f2 - f1 8 bits, dt 7 bits) over the
    // ranges a phone band and the pairing window give: every slot gets close to the mean,
    // and three masters with equal slot ranges get equal shares.
    std::vector<int> perSlot(CLUSTER_SLOT_COUNT);
    long total = 0;
    for (uint32_t f1 = 0; f1 < 396; ++f1)
        for (int df = -127; df <= 127; ++df)
            for (uint32_t dt = 2; dt <= 40; ++dt, ++total)
                ++perSlot[keySlot(postingKey((f1 << 15) | ((static_cast<uint32_t>(df) & 0xFF) << 7) | dt))];
    const int mean = static_cast<int>(total / CLUSTER_SLOT_COUNT);
    const auto [least, most] = std::minmax_element(perSlot.begin(), perSlot.end());
    EXPECT_GT(*least, mean * 9 / 10);
    EXPECT_LT(*most, mean * 11 / 10);
    long firstThird = std::accumulate(perSlot.begin(), perSlot.begin() + CLUSTER_SLOT_COUNT / 3, 0L);
    EXPECT_NEAR(static_cast<double>(firstThird) / total, 1.0 / 3, 0.01);
}

TEST(RedisStoreAddress, Parses)
{
    RedisStoreAddress parsed;
    std::string error;
    ASSERT_TRUE(parseRedisStoreAddress("redis://127.0.0.1:7000,node-b:7001,[::1]:7002?timeout_ms=250&attempts=3",
                                       parsed, error))
        << error;
    ASSERT_EQ(parsed.seeds.size(), 3u);
    EXPECT_EQ(parsed.seeds[0], (NodeAddress{"127.0.0.1", 7000}));
    EXPECT_EQ(parsed.seeds[1], (NodeAddress{"node-b", 7001}));
    EXPECT_EQ(parsed.seeds[2], (NodeAddress{"::1", 7002}));
    EXPECT_EQ(parsed.options.timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(parsed.options.maxAttempts, 3);

    for (const char* bad : {"redis://", "redis://host", "redis://host:0", "redis://host:70000", "redis://:7000",
                            "redis://h:1?timeout_ms=0", "redis://h:1?speed=2", "/var/index", "redis://h:1x"}) {
        error.clear();
        EXPECT_FALSE(parseRedisStoreAddress(bad, parsed, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(RedisStore, AnUnreachableClusterIsAClearError)
{
    try {
        RedisPostingStore store("redis://127.0.0.1:1?timeout_ms=300", FingerprintParams{}, StoreAccess::READ_ONLY);
        FAIL() << "opened a cluster that is not there";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreErrorKind::IO);
        EXPECT_NE(std::string(error.what()).find("127.0.0.1:1"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace harklet::server
