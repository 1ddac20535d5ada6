// A client of a whole Redis Cluster on hiredis's protocol reader: routes each keyed
// command to the master of its slot, runs the nodes' pipelines side by side under one
// deadline, follows MOVED (reads the slot map again) and ASK (ASKING, then the command),
// and replaces connections that fail, so a restarted node is reached again. Thread-safe:
// each call takes its own connections from a pool.
//
// A command can be sent twice when a connection fails before its reply arrives, so
// callers send only commands that can be repeated (GET, SET, SETRANGE at an offset).
#pragma once

#include "server/store/redis/ConnectionPool.h"
#include "server/store/redis/RedisConnection.h"
#include "server/store/redis/SlotMap.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace harklet::server {

// args[keyIndex] is the key the command is routed by.
struct RedisCommand {
    std::vector<std::string> args;
    size_t keyIndex = 1;
};

enum class Durability {
    MASTER,    // done when the master has it
    REPLICATED // also on a replica of every master written to that has one in step (WAIT)
};

// What a node's replies say, read without trusting them. A redirection,
// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381": false unless
// both parts are well formed.
bool parseRedirect(const redisReply& reply, uint16_t& slot, NodeAddress& node);
// ROLE on a master, ["master", offset, [[host, port, offset]...]]: its
// replicas in step; 0 for any other reply.
size_t connectedReplicas(const redisReply& role);

class RedisCluster {
public:
    struct Options {
        // The longest one call may take, whatever the nodes do.
        std::chrono::milliseconds timeout{1500};
        // Rounds of redirections and reconnections one call may make.
        int maxAttempts = 5;
    };

    struct Stats {
        uint64_t moved = 0;
        uint64_t asked = 0;
        uint64_t mapReads = 0;
        uint64_t failedConnections = 0;
        uint64_t pipelines = 0; // run()'s round trips to a node, one per node and round
        uint64_t bytesRead = 0; // what run()'s replies held
    };

    RedisCluster(std::vector<NodeAddress> seeds, Options options);
    ~RedisCluster();

    // Reads the slot map from the first node that answers.
    bool readSlotMap(std::string& error)
    {
        return readSlotMap(error, std::chrono::steady_clock::now() + options_.timeout);
    }

    // Runs every command on the master that serves its key; replies in command order.
    // False with `error` when a node fails, times out or the redirections do not settle.
    // `timeout` replaces the usual one for calls that move much (copying, removal).
    bool run(const std::vector<RedisCommand>& commands, std::vector<Reply>& replies, std::string& error,
             Durability durability = Durability::MASTER, std::optional<std::chrono::milliseconds> timeout = {});

    // Runs one unkeyed command on one node (SCAN, INFO, DBSIZE...).
    bool runOn(const NodeAddress& node, const std::vector<std::string>& args, Reply& reply, std::string& error);
    // Runs one unkeyed command on each of `nodes` side by side; replies in `nodes` order.
    bool runOnEach(const std::vector<NodeAddress>& nodes, const std::vector<std::string>& args,
                   std::vector<Reply>& replies, std::string& error);

    std::vector<NodeAddress> masters();
    Stats stats() const;
    const Options& options() const { return options_; }

private:
    std::shared_ptr<const SlotMap> currentMap();
    bool readSlotMap(std::string& error, Deadline deadline);
    bool readSlotMapIfStale(std::string& error, Deadline deadline);
    // WAIT on each connection that wrote, for one replica.
    bool awaitReplicas(std::vector<std::unique_ptr<RedisConnection>>& connections, Deadline deadline,
                       std::string& error);

    // The stages of run(): each round routes the unfinished commands to their nodes,
    // sends each node's pipeline, and collects the replies, classifying each as done,
    // moved, ask or retry; what is not done goes to the next round.
    struct Call;  // what one call has learnt so far
    struct Group; // the commands of one round that go to one node
    bool route(const std::vector<RedisCommand>& commands, Call& call, std::map<std::string, Group>& groups,
               std::string& error);
    void send(const std::vector<RedisCommand>& commands, std::map<std::string, Group>& groups, Durability durability,
              Call& call, std::vector<PipelineJob>& jobs, std::vector<Group*>& jobGroups);
    // False when a pipeline timed out (the call ends). Connections that wrote and
    // have a replica in step go to `waiting`.
    bool collect(std::vector<PipelineJob>& jobs, const std::vector<Group*>& jobGroups, Call& call,
                 std::vector<Reply>& replies, std::vector<std::unique_ptr<RedisConnection>>& waiting);

    const std::vector<NodeAddress> seeds_;
    const Options options_;

    std::mutex mapMutex_;
    std::shared_ptr<const SlotMap> map_;
    std::atomic<bool> mapStale_{true};
    std::mutex readMutex_; // one reader of the slot map at a time

    ConnectionPool pool_;

    std::atomic<uint64_t> moved_{0}, asked_{0}, mapReads_{0}, failedConnections_{0}, pipelines_{0}, bytesRead_{0};
};

} // namespace harklet::server
