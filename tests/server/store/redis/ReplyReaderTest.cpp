// The reply reader's bounds: an array header alone may not claim more
// elements than any reply of ours holds; within the bound, replies read as
// hiredis reads them.
#include "server/store/redis/RedisCluster.h"

#include <gtest/gtest.h>

#include <string>

namespace harklet::server {
namespace {

// Feeds raw reply bytes to the store's own reader and checks what it, and the parsers of
// redirections and roles, make of them. Each input gets a fresh reader, so a failed one leaves
// nothing behind for the next.
struct ReaderResult {
    int status;
    Reply reply;
};

ReaderResult readOne(const std::string& bytes)
{
    // The reader can be freed before the return because a finished reply belongs to the caller,
    // here to Reply. After an error the pointer stays null.
    redisReader* reader = createReplyReader();
    redisReaderFeed(reader, bytes.data(), bytes.size());
    void* reply = nullptr;
    const int status = redisReaderGetReply(reader, &reply);
    redisReaderFree(reader);
    return {status, Reply(static_cast<redisReply*>(reply))};
}

TEST(ReplyReader, ArraysClaimingTooManyElementsAreRefusedBeforeTheyAreMade)
{
    // Without the bound, the first alone asks for 9.9 GB.
    for (const std::string header : {"*1234567890\r\n", "*2\r\n$1\r\na\r\n*1048577\r\n"}) {
        SCOPED_TRACE(header);
        // The second input puts its large header inside a two-element array, so the bound must
        // hold for nested arrays too.
        EXPECT_EQ(readOne(header).status, REDIS_ERR);
    }
    std::string largest = "*" + std::to_string(MAX_REPLY_ELEMENTS) + "\r\n";
    for (int i = 0; i < MAX_REPLY_ELEMENTS; ++i)
        largest += ":1\r\n";
    const ReaderResult r = readOne(largest);
    ASSERT_EQ(r.status, REDIS_OK);
    ASSERT_TRUE(r.reply);
    EXPECT_EQ(r.reply->elements, static_cast<size_t>(MAX_REPLY_ELEMENTS));
}

TEST(ReplyReader, RedirectionsAndRolesAreReadOnlyWhenWellFormed)
{
    struct Case {
        const char* bytes;
        bool redirect;
        unsigned slot;
        const char* node;
    };
    // Slots end at 16383, so 16384 is refused, as are a slot with a letter in it, a missing node
    // and a port above 65535.
    const Case cases[] = {
        {"-MOVED 3999 127.0.0.1:6381\r\n", true, 3999, "127.0.0.1:6381"},
        {"-ASK 16383 [::1]:7000\r\n", true, 16383, "::1:7000"},
        {"-MOVED 16384 127.0.0.1:6381\r\n", false, 0, ""},
        {"-MOVED 12x 127.0.0.1:6381\r\n", false, 0, ""},
        {"-MOVED 3999\r\n", false, 0, ""},
        {"-MOVED 3999 127.0.0.1:99999\r\n", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const ReaderResult r = readOne(c.bytes);
        ASSERT_TRUE(r.reply);
        uint16_t slot = 0;
        NodeAddress node;
        EXPECT_EQ(parseRedirect(*r.reply, slot, node), c.redirect);
        if (c.redirect) {
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(node.text(), c.node);
        }
    }
    // Two entries in the third element make two replicas; a slave's reply or one without that
    // element counts as none.
    EXPECT_EQ(connectedReplicas(*readOne("*3\r\n$6\r\nmaster\r\n:5\r\n*2\r\n*0\r\n*0\r\n").reply), 2u);
    EXPECT_EQ(connectedReplicas(*readOne("*3\r\n$5\r\nslave\r\n:5\r\n*2\r\n*0\r\n*0\r\n").reply), 0u);
    EXPECT_EQ(connectedReplicas(*readOne("*2\r\n$6\r\nmaster\r\n:5\r\n").reply), 0u);
}

} // namespace
} // namespace harklet::server
