// CLUSTER SLOTS: an array of [first slot, last slot, master, replica...], each node an
// array of [address, port, id, ...].
#include "server/store/redis/SlotMap.h"

#include <algorithm>

namespace harklet::server {

namespace {

// Turns a CLUSTER SLOTS reply into a table that gives the index of the serving master for each
// slot. parse checks every range, reads its nodes with readNode and gets the master's index from
// nodeIndex. masters_ and replicas_ grow together and share that index, and entries are not
// removed, so indexes already in the table stay valid when assign moves a single slot later.
bool readNode(const redisReply* entry, const NodeAddress& asked, NodeAddress& node)
{
    if (entry == nullptr || entry->type != REDIS_REPLY_ARRAY || entry->elements < 2)
        return false;
    const redisReply* host = entry->element[0];
    const redisReply* port = entry->element[1];
    if (host->type != REDIS_REPLY_STRING || port->type != REDIS_REPLY_INTEGER)
        return false;
    node.host = host->len == 0 || std::string_view(host->str, host->len) == "?" ? asked.host
                                                                                : std::string(host->str, host->len);
    node.port = static_cast<int>(port->integer);
    return node.port > 0 && node.port < 65536;
}

} // namespace

bool SlotMap::parse(const redisReply& reply, const NodeAddress& asked, SlotMap& map, std::string& error)
{
    // The map is cleared first and filled as ranges are read, so after a false return it may be
    // half built and must not be used.
    map = SlotMap();
    if (reply.type == REDIS_REPLY_ERROR) {
        error = asked.text() + ": CLUSTER SLOTS: " + std::string(reply.str, reply.len);
        return false;
    }
    if (reply.type != REDIS_REPLY_ARRAY) {
        error = asked.text() + ": CLUSTER SLOTS: not an array";
        return false;
    }
    for (size_t i = 0; i < reply.elements; ++i) {
        const redisReply* range = reply.element[i];
        NodeAddress master;
        // The element count is tested before the elements are touched: a range needs at least its
        // first slot, its last slot and a master.
        if (range->type != REDIS_REPLY_ARRAY || range->elements < 3 || range->element[0]->type != REDIS_REPLY_INTEGER ||
            range->element[1]->type != REDIS_REPLY_INTEGER || !readNode(range->element[2], asked, master)) {
            error = asked.text() + ": CLUSTER SLOTS: malformed range " + std::to_string(i);
            return false;
        }
        const long long first = range->element[0]->integer;
        const long long last = range->element[1]->integer;
        // The table is written below without a bounds check, so this test is what keeps the writes
        // inside it. A range of one slot, such as 5-5, is valid.
        if (first < 0 || last < first || last >= CLUSTER_SLOT_COUNT) {
            error =
                asked.text() + ": CLUSTER SLOTS: bad slot range " + std::to_string(first) + "-" + std::to_string(last);
            return false;
        }
        // A master that serves several ranges gets the same index each time, so 0-99 and 200-299
        // on one node share one entry.
        const int node = map.nodeIndex(master);
        for (long long slot = first; slot <= last; ++slot)
            map.slotNode_[slot] = node;
        for (size_t r = 3; r < range->elements; ++r) {
            NodeAddress replica;
            // An unreadable replica is passed over, whereas an unreadable master fails the parse.
            // The search is needed because a master's replicas are listed again with each of its
            // ranges.
            if (readNode(range->element[r], asked, replica) &&
                std::find(map.replicas_[node].begin(), map.replicas_[node].end(), replica) == map.replicas_[node].end())
                map.replicas_[node].push_back(replica);
        }
    }
    if (map.masters_.empty()) {
        error = asked.text() + ": CLUSTER SLOTS: no slot is served";
        return false;
    }
    return true;
}

int SlotMap::nodeIndex(const NodeAddress& master)
{
    const auto found = std::find(masters_.begin(), masters_.end(), master);
    if (found != masters_.end())
        return static_cast<int>(found - masters_.begin());
    masters_.push_back(master);
    replicas_.emplace_back();
    return static_cast<int>(masters_.size() - 1);
}

// A master not seen before is added with an empty replica list, and the former one stays in
// masters() even if it has no slots left. The slot must be below CLUSTER_SLOT_COUNT.
void SlotMap::assign(uint16_t slot, const NodeAddress& master) { slotNode_[slot] = nodeIndex(master); }

std::vector<NodeAddress> SlotMap::allNodes() const
{
    std::vector<NodeAddress> nodes = masters_;
    for (const auto& replicas : replicas_)
        for (const NodeAddress& replica : replicas)
            if (std::find(nodes.begin(), nodes.end(), replica) == nodes.end())
                nodes.push_back(replica);
    return nodes;
}

} // namespace harklet::server
