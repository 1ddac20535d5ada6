// Feeds arbitrary bytes, in two pieces, to the Redis reply reader as a node's
// answer, and reads every reply it makes as the cluster client would: as a
// CLUSTER SLOTS map, a MOVED or ASK redirection and a ROLE answer. Nothing a
// node sends may crash the client or make it allocate beyond the reply bounds.
#include "server/store/redis/RedisCluster.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace harklet::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte says where the bytes are split between two reads.
    const size_t split = std::min<size_t>(data[0], size - 1);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    redisReader* reader = createReplyReader();
    const NodeAddress asked{"127.0.0.1", 7000};
    for (auto [from, to] : {std::pair{size_t{0}, split}, std::pair{split, size - 1}}) {
        if (redisReaderFeed(reader, bytes + from, to - from) != REDIS_OK)
            break;
        for (;;) {
            void* object = nullptr;
            if (redisReaderGetReply(reader, &object) != REDIS_OK || object == nullptr)
                break;
            const Reply reply(static_cast<redisReply*>(object));
            SlotMap map;
            std::string error;
            if (SlotMap::parse(*reply, asked, map, error)) {
                for (uint32_t slot = 0; slot < CLUSTER_SLOT_COUNT; ++slot) {
                    const int node = map.nodeFor(static_cast<uint16_t>(slot));
                    if (node != SlotMap::NO_NODE && (node < 0 || static_cast<size_t>(node) >= map.masters().size()))
                        abort();
                }
                map.allNodes();
            }
            if (reply->type == REDIS_REPLY_ERROR || reply->type == REDIS_REPLY_STRING ||
                reply->type == REDIS_REPLY_STATUS) {
                uint16_t slot = 0;
                NodeAddress node;
                if (parseRedirect(*reply, slot, node) &&
                    (slot >= CLUSTER_SLOT_COUNT || node.port <= 0 || node.port > 65535))
                    abort();
            }
            connectedReplicas(*reply);
        }
    }
    redisReaderFree(reader);
    return 0;
}
