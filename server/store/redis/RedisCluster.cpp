// Routing rounds: group the unfinished commands by node, run the groups side by side,
// then retry what was redirected (MOVED, ASK) or lost with a failed connection, after
// reading the slot map again where it changed. A time-out ends the call at once.
#include "server/store/redis/RedisCluster.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <thread>

namespace harklet::server {

namespace {

using Outcome = PipelineJob::Outcome;

// Only error replies can match, so a stored value that happens to begin with "MOVED " is never
// taken for a redirection.
bool startsWith(const redisReply& reply, std::string_view prefix)
{
    return reply.type == REDIS_REPLY_ERROR && std::string_view(reply.str, reply.len).starts_with(prefix);
}

std::string errorText(const redisReply& reply) { return std::string(reply.str, reply.len); }

} // namespace

// Splits a redirection at its first two spaces. In "MOVED 3999 HOST:PORT" they are at 5 and 10, so
// the digits between them give slot 3999 and the text from 11 on is the address. `slot` is already
// written when the address then fails to parse, so use the outputs only on true.
bool parseRedirect(const redisReply& reply, uint16_t& slot, NodeAddress& node)
{
    const std::string_view text(reply.str, reply.len);
    const size_t first = text.find(' ');
    const size_t second = text.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + first + 1, text.data() + second, value);
    // The number has to fill the whole space between the two blanks and lie below 16384; "39x9"
    // stops the parser early and is refused.
    if (ec != std::errc() || end != text.data() + second || value >= CLUSTER_SLOT_COUNT)
        return false;
    slot = static_cast<uint16_t>(value);
    return parseNodeAddress(text.substr(second + 1), node);
}

// Reads a ROLE reply, whose third element lists the replicas when the node is a master. Gives 0
// for a replica, an error or any other shape, which collect() takes as nobody to wait for.
size_t connectedReplicas(const redisReply& role)
{
    if (role.type != REDIS_REPLY_ARRAY || role.elements < 3 || role.element[0]->type != REDIS_REPLY_STRING ||
        std::string_view(role.element[0]->str, role.element[0]->len) != "master" ||
        role.element[2]->type != REDIS_REPLY_ARRAY)
        return 0;
    return role.element[2]->elements;
}

RedisCluster::RedisCluster(std::vector<NodeAddress> seeds, Options options)
    : seeds_(std::move(seeds)), options_(options)
{
}

RedisCluster::~RedisCluster() = default;

// The caller gets its own reference to an immutable map, so a map read by another thread in the
// meantime replaces `map_` without disturbing a routing round under way.
std::shared_ptr<const SlotMap> RedisCluster::currentMap()
{
    std::lock_guard lock(mapMutex_);
    return map_;
}

// Asks all candidate nodes at once and installs the first map, in candidate order, that parses.
// False, with the last error noted, when none does; the previous map then stays in place.
bool RedisCluster::readSlotMap(std::string& error, Deadline deadline)
{
    std::vector<NodeAddress> candidates = seeds_;
    // Nodes of the previous map are asked too, so a cluster whose seeds no longer answer can still
    // be read. Seeds already in the list are not asked twice.
    if (const auto map = currentMap())
        for (const NodeAddress& node : map->allNodes())
            if (std::find(candidates.begin(), candidates.end(), node) == candidates.end())
                candidates.push_back(node);

    ++mapReads_;
    std::vector<std::unique_ptr<RedisConnection>> connections;
    std::vector<PipelineJob> jobs;
    std::string lastError = "no node to ask for the slot map";
    for (const NodeAddress& node : candidates) {
        auto connection = pool_.acquire(node, lastError);
        if (!connection)
            continue;
        connection->queue({"CLUSTER", "SLOTS"});
        // The job borrows the connection. Moving the unique_ptr into `connections` on the next
        // line leaves the pointed-to object where it is, so the pointer stays valid.
        jobs.push_back(PipelineJob{connection.get()});
        connections.push_back(std::move(connection));
    }
    // One answer is enough, so a slow or dead node does not hold up the others. Jobs left
    // unfinished are skipped below, as they have no reply to parse.
    runPipelines(jobs, deadline, Completion::FIRST_ANSWER);
    bool found = false;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].outcome != Outcome::DONE) {
            if (jobs[i].outcome == Outcome::FAILED)
                lastError = jobs[i].error;
            continue;
        }
        auto map = std::make_shared<SlotMap>();
        // The address asked is passed along with the reply to the parser. Once a map is found,
        // later answers are ignored.
        if (!found && SlotMap::parse(*jobs[i].replies.front(), connections[i]->address(), *map, lastError)) {
            std::lock_guard lock(mapMutex_);
            map_ = std::move(map);
            mapStale_ = false;
            found = true;
        }
    }
    // Connections still owed an answer are handed over as well: release() keeps only the reusable
    // ones.
    for (auto& connection : connections)
        pool_.release(std::move(connection));
    if (!found)
        error = "cannot read the cluster's slot map: " + lastError;
    return found;
}

// Lets one thread read the map for all that found it stale. The flag is tested again under
// `readMutex_`, because a thread that waited there usually finds the map renewed and needs no read
// of its own.
bool RedisCluster::readSlotMapIfStale(std::string& error, Deadline deadline)
{
    if (!mapStale_)
        return true;
    std::lock_guard lock(readMutex_);
    return !mapStale_ || readSlotMap(error, deadline);
}

namespace {

// DONE means the reply goes to the caller, even when it is an error; the other three send the
// command round again.
enum class ReplyKind { DONE, MOVED, ASK, RETRY };

// What a node's reply to one command means for it; `slot` and `node` for a redirection.
ReplyKind classify(const redisReply& reply, uint16_t& slot, NodeAddress& node)
{
    // A redirection that cannot be parsed falls through to DONE, so the caller sees the node's
    // error text instead of the command being sent to an unknown place.
    if (startsWith(reply, "MOVED ") && parseRedirect(reply, slot, node))
        return ReplyKind::MOVED;
    if (startsWith(reply, "ASK ") && parseRedirect(reply, slot, node))
        return ReplyKind::ASK;
    if (startsWith(reply, "TRYAGAIN") || startsWith(reply, "CLUSTERDOWN") || startsWith(reply, "LOADING"))
        return ReplyKind::RETRY;
    return ReplyKind::DONE;
}

} // namespace

// What one run() carries from round to round. It belongs to a single call, so it needs no lock.
struct RedisCluster::Call {
    std::vector<size_t> pending; // commands not done yet, by index
    std::vector<size_t> next;    // those of this round that go again
    // Kept per command and not per slot: an ASK redirects one command while its slot is being
    // moved, and other keys of that slot may still be at the old node.
    std::map<size_t, NodeAddress> askAt;
    // What this call's MOVED answers said, in case the map read after them lags.
    std::map<uint16_t, NodeAddress> movedTo;
    std::string lastError;
};

// The commands one node gets in one round. `asking` runs parallel to `commands`, and together they
// fix the order of the replies that collect() reads back.
struct RedisCluster::Group {
    NodeAddress node;
    std::vector<size_t> commands;
    std::vector<bool> asking;
    bool asksRole = false;
    std::unique_ptr<RedisConnection> connection;
    uint64_t readBefore = 0;
};

// Picks a node for each pending command, in order of precedence: its own ASK target, a MOVED
// answer of this call for its slot, then the slot map. A slot without a node fails the whole call,
// and the map is marked stale so that the next call reads it anew.
bool RedisCluster::route(const std::vector<RedisCommand>& commands, Call& call, std::map<std::string, Group>& groups,
                         std::string& error)
{
    const auto map = currentMap();
    for (size_t index : call.pending) {
        const RedisCommand& command = commands[index];
        NodeAddress target;
        bool asking = false;
        if (auto ask = call.askAt.find(index); ask != call.askAt.end()) {
            target = ask->second;
            asking = true;
        } else {
            const uint16_t slot = keySlot(command.args.at(command.keyIndex));
            if (auto moved = call.movedTo.find(slot); moved != call.movedTo.end()) {
                target = moved->second;
            } else if (const int node = map->nodeFor(slot); node != SlotMap::NO_NODE) {
                target = map->masters()[node];
            } else {
                error = "slot " + std::to_string(slot) + " is served by no node of the cluster";
                mapStale_ = true;
                return false;
            }
        }
        // Grouping by address text puts commands for the same node into one pipeline, whether the
        // node came from the map or from a redirection.
        Group& group = groups[target.text()];
        group.node = target;
        group.commands.push_back(index);
        group.asking.push_back(asking);
    }
    return true;
}

// Queues each group on one connection without waiting for answers. `jobs` and `jobGroups` grow
// together, so equal indexes belong together; the group pointers hold because a std::map never
// moves its elements.
void RedisCluster::send(const std::vector<RedisCommand>& commands, std::map<std::string, Group>& groups,
                        Durability durability, Call& call, std::vector<PipelineJob>& jobs,
                        std::vector<Group*>& jobGroups)
{
    for (auto& [name, group] : groups) {
        group.connection = pool_.acquire(group.node, call.lastError);
        // A node that cannot be reached gets no job. Its commands go again next round, after the
        // map has been read afresh.
        if (!group.connection) {
            mapStale_ = true;
            call.next.insert(call.next.end(), group.commands.begin(), group.commands.end());
            continue;
        }
        std::vector<std::string_view> argv;
        for (size_t k = 0; k < group.commands.size(); ++k) {
            // ASKING counts only for the command right after it, so it is queued before each
            // redirected command.
            if (group.asking[k])
                group.connection->queue({"ASKING"});
            const auto& args = commands[group.commands[k]].args;
            argv.assign(args.begin(), args.end());
            group.connection->queue(argv);
        }
        // Which replicas are in step with this master right now; CLUSTER SLOTS leaves
        // out replicas that have not reported an offset yet.
        if (durability == Durability::REPLICATED) {
            group.connection->queue({"ROLE"});
            group.asksRole = true;
        }
        // Taken before the pipeline runs, since a pooled connection has counted the bytes of
        // earlier calls; collect() adds only the difference.
        group.readBefore = group.connection->bytesRead();
        ++pipelines_;
        jobs.push_back(PipelineJob{group.connection.get()});
        jobGroups.push_back(&group);
    }
}

// Sorts the outcome of each job into `replies`, or into `call.next` for another round. Masters
// with replicas to wait for move to `waiting`. False after a time-out, though the remaining jobs
// are still gone through.
bool RedisCluster::collect(std::vector<PipelineJob>& jobs, const std::vector<Group*>& jobGroups, Call& call,
                           std::vector<Reply>& replies, std::vector<std::unique_ptr<RedisConnection>>& waiting)
{
    bool timedOut = false;
    for (size_t j = 0; j < jobs.size(); ++j) {
        PipelineJob& job = jobs[j];
        Group& group = *jobGroups[j];
        bytesRead_ += group.connection->bytesRead() - group.readBefore;
        if (job.outcome != Outcome::DONE) {
            ++failedConnections_;
            call.lastError = job.error;
            timedOut = timedOut || job.outcome == Outcome::TIMED_OUT;
            mapStale_ = true;
            // The whole group goes again, as no reply of a failed pipeline is used. The node may
            // have executed some of these commands already, so commands given to run() must bear
            // being repeated. The connection stays with the group and is destroyed with it.
            call.next.insert(call.next.end(), group.commands.begin(), group.commands.end());
            continue;
        }
        // `r` walks the replies, which outnumber the commands when there are ASKING answers. With
        // two commands, the second one asking, the replies are first, OK, second, and `r` ends at
        // 3, where the ROLE reply is when one was asked for.
        size_t r = 0;
        for (size_t k = 0; k < group.commands.size(); ++k) {
            const size_t index = group.commands[k];
            if (group.asking[k])
                ++r; // ASKING's OK
            Reply reply = std::move(job.replies[r++]);
            uint16_t slot = 0;
            NodeAddress node;
            switch (classify(*reply, slot, node)) {
            case ReplyKind::MOVED:
                ++moved_;
                mapStale_ = true;
                call.movedTo[slot] = node;
                // A MOVED answer overrides an earlier ASK; without the erase, route() would keep
                // preferring the old ASK target.
                call.askAt.erase(index);
                call.next.push_back(index);
                break;
            case ReplyKind::ASK:
                ++asked_;
                call.askAt[index] = node;
                call.next.push_back(index);
                break;
            case ReplyKind::RETRY:
                mapStale_ = true;
                call.lastError = group.node.text() + ": " + errorText(*reply);
                call.next.push_back(index);
                break;
            case ReplyKind::DONE: replies[index] = std::move(reply); break;
            }
        }
        if (group.asksRole && connectedReplicas(*job.replies[r]) > 0) {
            // Kept out of the pool, because WAIT covers the writes made on its own connection: it
            // must be sent on this one.
            waiting.push_back(std::move(group.connection));
            continue;
        }
        pool_.release(std::move(group.connection));
    }
    return !timedOut;
}

// Replies come back at the index of their command, whichever node and round answered it. One
// deadline covers all rounds, map reads, pauses and the wait for replicas. On false some replies
// may be filled in and some commands executed.
bool RedisCluster::run(const std::vector<RedisCommand>& commands, std::vector<Reply>& replies, std::string& error,
                       Durability durability, std::optional<std::chrono::milliseconds> timeout)
{
    const Deadline deadline = std::chrono::steady_clock::now() + timeout.value_or(options_.timeout);
    replies.clear();
    replies.resize(commands.size());
    Call call;
    call.pending.resize(commands.size());
    std::iota(call.pending.begin(), call.pending.end(), size_t{0});

    for (int attempt = 0; attempt < options_.maxAttempts && !call.pending.empty(); ++attempt) {
        if (!readSlotMapIfStale(error, deadline))
            return false;
        std::map<std::string, Group> groups;
        if (!route(commands, call, groups, error))
            return false;
        std::vector<PipelineJob> jobs;
        std::vector<Group*> jobGroups;
        call.next.clear();
        send(commands, groups, durability, call, jobs, jobGroups);
        runPipelines(jobs, deadline);
        std::vector<std::unique_ptr<RedisConnection>> waiting;
        if (!collect(jobs, jobGroups, call, replies, waiting)) {
            if (error.empty())
                error = call.lastError;
            return false;
        }
        // Waits before the next round, so the writes this round finished are acknowledged even
        // when other commands have to go again.
        if (!waiting.empty() && !awaitReplicas(waiting, deadline, error))
            return false;
        call.pending = std::move(call.next);
        // Nodes that disagree for a moment (a slot being handed over, a fail-over being
        // announced) settle within milliseconds: later rounds give them that time.
        if (!call.pending.empty() && attempt >= 1) {
            // The first retry goes at once; after that the pause is 4 ms, 16 ms, 64 ms and so on,
            // cut to what is left before the deadline.
            const auto pause = std::min<Deadline::duration>(std::chrono::milliseconds(1 << (2 * attempt)),
                                                            deadline - std::chrono::steady_clock::now());
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
        }
    }
    if (!call.pending.empty()) {
        error = call.lastError.empty() ? "the cluster's redirections did not settle" : call.lastError;
        return false;
    }
    return true;
}

// Has each master wait for one replica to acknowledge the writes made on that connection. The
// first failure ends it, and connections not yet released are dropped with the caller's vector.
bool RedisCluster::awaitReplicas(std::vector<std::unique_ptr<RedisConnection>>& connections, Deadline deadline,
                                 std::string& error)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1, since WAIT takes a time-out of 0 as no limit at all.
    const std::string timeout = std::to_string(std::max<int64_t>(1, left.count()));
    std::vector<PipelineJob> jobs;
    for (auto& connection : connections) {
        connection->queue({"WAIT", "1", timeout});
        jobs.push_back(PipelineJob{connection.get()});
    }
    runPipelines(jobs, deadline);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const PipelineJob& job = jobs[i];
        if (job.outcome != Outcome::DONE) {
            ++failedConnections_;
            error = job.error;
            return false;
        }
        const Reply& acknowledged = job.replies.front();
        // WAIT answers with the number of replicas that acknowledged, also when its time ran out,
        // so 0 has to be told from success here.
        if (acknowledged->type != REDIS_REPLY_INTEGER || acknowledged->integer < 1) {
            error = connections[i]->address().text() + ": no replica acknowledged the write within the time-out";
            return false;
        }
        pool_.release(std::move(connections[i]));
    }
    return true;
}

bool RedisCluster::runOn(const NodeAddress& node, const std::vector<std::string>& args, Reply& reply,
                         std::string& error)
{
    std::vector<Reply> replies;
    if (!runOnEach({node}, args, replies, error))
        return false;
    reply = std::move(replies.front());
    return true;
}

// Sends the same command to each node side by side, without routing or retries. Replies are in the
// order of `nodes`, and a node's error reply is passed on as a reply. One lost connection fails
// the whole call, with `replies` possibly part filled.
bool RedisCluster::runOnEach(const std::vector<NodeAddress>& nodes, const std::vector<std::string>& args,
                             std::vector<Reply>& replies, std::string& error)
{
    const std::vector<std::string_view> argv(args.begin(), args.end());
    std::vector<std::unique_ptr<RedisConnection>> connections;
    std::vector<PipelineJob> jobs;
    for (const NodeAddress& node : nodes) {
        auto connection = pool_.acquire(node, error);
        if (!connection)
            return false;
        connection->queue(argv);
        jobs.push_back(PipelineJob{connection.get()});
        connections.push_back(std::move(connection));
    }
    runPipelines(jobs, std::chrono::steady_clock::now() + options_.timeout);
    replies.clear();
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].outcome != Outcome::DONE) {
            ++failedConnections_;
            mapStale_ = true;
            error = jobs[i].error;
            return false;
        }
        replies.push_back(std::move(jobs[i].replies.front()));
        pool_.release(std::move(connections[i]));
    }
    return true;
}

// A failed read is not reported: the masters of the last known map are returned, or an empty list
// when there has been none.
std::vector<NodeAddress> RedisCluster::masters()
{
    std::string error;
    readSlotMapIfStale(error, std::chrono::steady_clock::now() + options_.timeout);
    const auto map = currentMap();
    return map ? map->masters() : std::vector<NodeAddress>{};
}

// The counters are loaded one after another, so figures taken while calls are running may be from
// slightly different moments.
RedisCluster::Stats RedisCluster::stats() const
{
    return Stats{moved_.load(),     asked_.load(),    mapReads_.load(), failedConnections_.load(),
                 pipelines_.load(), bytesRead_.load()};
}

} // namespace harklet::server
