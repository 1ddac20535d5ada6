// Which master serves each of the cluster's 16384 slots, as CLUSTER SLOTS tells it,
// with the replicas each master has (a write waits for one of them).
#pragma once

#include "server/store/redis/KeySlot.h"
#include "server/store/redis/RedisConnection.h"

#include <array>
#include <string>
#include <vector>

namespace harklet::server {

class SlotMap {
public:
    static constexpr int NO_NODE = -1;

    // Reads a CLUSTER SLOTS reply; `asked` stands in for a node listed without a host.
    static bool parse(const redisReply& reply, const NodeAddress& asked, SlotMap& map, std::string& error);

    // Index into masters(), or NO_NODE when no master serves the slot.
    int nodeFor(uint16_t slot) const { return slotNode_[slot]; }
    const std::vector<NodeAddress>& masters() const { return masters_; }
    const std::vector<NodeAddress>& replicasOf(int node) const { return replicas_[node]; }
    // Every node the map names, masters first.
    std::vector<NodeAddress> allNodes() const;
    // What a MOVED answer says, until the next full read.
    void assign(uint16_t slot, const NodeAddress& master);

private:
    int nodeIndex(const NodeAddress& master);

    std::array<int, CLUSTER_SLOT_COUNT> slotNode_ = makeEmpty();
    std::vector<NodeAddress> masters_;
    std::vector<std::vector<NodeAddress>> replicas_;

    static std::array<int, CLUSTER_SLOT_COUNT> makeEmpty()
    {
        std::array<int, CLUSTER_SLOT_COUNT> slots;
        slots.fill(NO_NODE);
        return slots;
    }
};

} // namespace harklet::server
