// A throw-away Redis Cluster for tests and benchmarks: masters with replicas, each a
// redis-server on a free loopback port with its files in a temporary folder, joined
// with redis-cli --cluster create. Every process it starts is ended by its pid when the
// harness goes, also when a test fails; should the test process itself die, the
// servers die with it (PR_SET_PDEATHSIG). Where redis-server cannot be started,
// started() is false and skipReason() says why, so tests can be skipped, not passed.
// All in this header so that the benchmarks, which link no test support, can use it.
#pragma once

#include "server/store/redis/RedisConnection.h"

#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace harklet::server::test {

// Builds a small Redis Cluster out of child processes and lets a test query it and break it. The
// constructor starts the nodes one by one, joins them with redis-cli and waits until they agree;
// on failure it returns early with reason_ filled and started_ still false. The list of nodes is
// the state the methods share: a node's port and folder stay fixed, while its pid tells whether it
// runs and changes with kill and restart. Each query opens a connection of its own. The destructor
// ends the processes before it removes their files.
class RedisClusterHarness {
public:
    struct Node {
        int port = 0;
        // Negative while no process runs for the node, before its launch and after a kill. A
        // paused node keeps its pid and so still counts as alive.
        pid_t pid = -1;
        std::filesystem::path dir;
    };

    using Reply = harklet::server::Reply;

    enum class Persistence {
        APPEND_ONLY, // every write to an append-only file first: a restarted node keeps its data
        NONE         // memory only, for measuring memory
    };

    struct Options {
        int masters = 3;
        int replicasPerMaster = 1;
        Persistence persistence = Persistence::APPEND_ONLY;
    };

    // Delegates because a default argument Options{} would need the member initialisers of Options
    // before the enclosing class is complete.
    RedisClusterHarness() : RedisClusterHarness(Options{}) {}

    explicit RedisClusterHarness(Options options) : options_(options)
    {
        const int masters = options.masters;
        const int replicasPerMaster = options.replicasPerMaster;
        const std::string server = findProgram("redis-server");
        const std::string cli = findProgram("redis-cli");
        if (server.empty() || cli.empty()) {
            reason_ = "redis-server or redis-cli is not installed (Debian: redis-server, redis-tools)";
            return;
        }
        // mkdtemp writes the final name over the X's, so this must be an array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/harklet-redis-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            reason_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            return;
        }
        root_ = pattern;
        // With the defaults, 3 * (1 + 1) = 6 servers.
        const int total = masters * (1 + replicasPerMaster);
        for (int i = 0; i < total; ++i) {
            // Another test may take a port between the check and the bind: try others.
            bool up = false;
            for (int attempt = 0; attempt < 5 && !up; ++attempt)
                up = startNode(server, freePort());
            // serversRun_ is still false here, so the macro at the end of this header skips the
            // test and does not fail it.
            if (!up)
                return;
        }
        std::vector<std::string> create{cli, "--cluster", "create"};
        for (const Node& node : nodes_)
            create.push_back("127.0.0.1:" + std::to_string(node.port));
        // --cluster-yes accepts the proposed layout; without it redis-cli would stop and ask.
        create.insert(create.end(), {"--cluster-replicas", std::to_string(replicasPerMaster), "--cluster-yes"});
        std::string output;
        // From here redis-server runs: what goes wrong is a fault, not a missing part.
        serversRun_ = true;
        if (runProgram(create, output) != 0) {
            reason_ = "redis-cli --cluster create failed: " + output;
            return;
        }
        // When redis-cli returns, replicas may still be loading their master's data and nodes may
        // not yet agree on the slots.
        if (!waitUntil([this] { return clusterSettled(); }, std::chrono::seconds(30))) {
            reason_ = "the cluster did not settle within 30 s";
            return;
        }
        started_ = true;
    }

    ~RedisClusterHarness()
    {
        // The servers must be gone before the folder is removed, or they could write into it
        // meanwhile. Nodes already killed have pid -1 and are passed over.
        for (const Node& node : nodes_)
            endProcess(node.pid);
        if (!root_.empty()) {
            // The overload with an error code does not throw when a file cannot be removed, as
            // suits a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }

    // A copy would end the same processes and remove the same folder a second time.
    RedisClusterHarness(const RedisClusterHarness&) = delete;
    RedisClusterHarness& operator=(const RedisClusterHarness&) = delete;

    bool started() const { return started_; }
    // False when redis-server is missing or cannot start here (the tests are then
    // skipped); true when it ran but the cluster failed (the tests then fail).
    bool serversRan() const { return serversRun_; }
    const std::string& skipReason() const { return reason_; }
    const std::vector<Node>& nodes() const { return nodes_; }

    // "redis://127.0.0.1:P1,127.0.0.1:P2": two seeds are enough to find the rest.
    std::string storeAddress() const
    {
        // Needs two nodes; at() throws if the harness failed before it had them.
        return "redis://127.0.0.1:" + std::to_string(nodes_.at(0).port) +
               ",127.0.0.1:" + std::to_string(nodes_.at(1).port);
    }

    // One command on one node, blocking, for the test's own steps (null when it fails).
    Reply command(int port, const std::vector<std::string>& args) const
    {
        // The limits, 2 s to connect and 5 s for the answer, keep a paused node from hanging the
        // test: its kernel may still accept the connection although the server never replies.
        redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0});
        if (context == nullptr || context->err) {
            if (context)
                redisFree(context);
            return nullptr;
        }
        redisSetTimeout(context, timeval{5, 0});
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        // Lengths go along with the pointers, so an argument may hold zero bytes, as raw postings
        // do. The pointers lead into args, which outlives the call.
        for (const std::string& arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
        // The reply is an allocation apart from the context, so it stays valid and is owned by the
        // returned Reply.
        redisFree(context);
        return Reply(reply);
    }

    std::string text(int port, const std::vector<std::string>& args) const
    {
        // An error reply comes back as its text, so a caller expecting "OK" sees the reason. A
        // failed command, a nil, a number or an array gives an empty string.
        const Reply reply = command(port, args);
        return reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS ||
                         reply->type == REDIS_REPLY_ERROR)
                   ? std::string(reply->str, reply->len)
                   : std::string();
    }

    // The port of the master that serves `slot` (0 when none answers).
    int masterOfSlot(uint16_t slot) const
    {
        // Takes the answer of the first live node whose view covers the slot. Shortly after a kill
        // that view may still name the dead master, so wait for clusterSettled() when the new one
        // is wanted.
        for (const Node& node : nodes_) {
            if (!alive(node))
                continue;
            const Reply reply = command(node.port, {"CLUSTER", "SLOTS"});
            if (!reply || reply->type != REDIS_REPLY_ARRAY)
                continue;
            for (size_t i = 0; i < reply->elements; ++i) {
                const redisReply* range = reply->element[i];
                // An entry holds the first slot, the last slot, then the master as address and
                // port, then the replicas. With 0, 5460 and port 20001, slot 5460 still belongs to
                // 20001, as both ends are included.
                if (range->element[0]->integer <= slot && slot <= range->element[1]->integer)
                    return static_cast<int>(range->element[2]->element[1]->integer);
            }
        }
        return 0;
    }

    std::string nodeId(int port) const { return text(port, {"CLUSTER", "MYID"}); }

    void kill(int port) { signalNode(port, SIGKILL, true); }
    // A stopped process keeps its sockets open, so its peers and clients meet silence, where a
    // kill would give them closed connections.
    void pause(int port) { signalNode(port, SIGSTOP, false); }
    void resume(int port) { signalNode(port, SIGCONT, false); }

    // Starts a killed node again on its port with its cluster file: it rejoins.
    bool restart(int port)
    {
        for (Node& node : nodes_) {
            // Only a node that was killed through this harness qualifies; one still running, or an
            // unknown port, gives false. The node's folder still holds nodes.conf, from which the
            // server takes its old identity.
            if (node.port == port && node.pid < 0)
                return launch(findProgram("redis-server"), node);
        }
        return false;
    }

    // Every live node sees a healthy cluster with all slots served and agrees on who
    // serves them, and every live replica is in step with its master.
    bool clusterSettled() const
    {
        std::string firstView;
        for (const Node& node : nodes_) {
            if (!alive(node))
                continue;
            if (text(node.port, {"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos)
                return false;
            const std::string replication = text(node.port, {"INFO", "replication"});
            // A replica whose link is down could lack its master's latest writes, and a test that
            // killed the master then would lose data.
            if (replication.find("role:slave") != std::string::npos &&
                replication.find("master_link_status:up") == std::string::npos)
                return false;
            const std::string view = slotView(node.port);
            // Each view is compared with the one before it, so equal neighbours mean that all
            // agree. An empty view means no answer or slots left unserved.
            if (view.empty() || (!firstView.empty() && view != firstView))
                return false;
            firstView = view;
        }
        // With no live node the loop checks nothing, and this makes the result false.
        return !firstView.empty();
    }

    // Waits for a condition of the cluster that no event announces (a fail-over, a join).
    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tried at least once, even with a limit of zero, and its own running
        // time can stretch the wait beyond the limit.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    static std::string findProgram(const std::string& name)
    {
        const char* path = std::getenv("PATH");
        std::stringstream folders(path ? path : "/usr/bin:/bin");
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            // The full path is needed later, because execve does not search PATH.
            const std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return {};
    }

    static bool portFree(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // The port is given up again at once, so the answer holds only for this moment; hence the
        // repeated attempts in the constructor.
        close(fd);
        return free;
    }

    // A port that is free, and so is the cluster bus port 10000 above it.
    int freePort()
    {
        static std::mt19937 random(std::random_device{}());
        // Ports lie in 20000 to 29999 and bus ports in 30000 to 39999. The ranges do not meet, so
        // one node's port can never be another's bus port.
        std::uniform_int_distribution<int> pick(20000, 29999);
        for (;;) {
            const int port = pick(random);
            const bool taken = std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.port == port; });
            if (!taken && portFree(port) && portFree(port + 10000))
                return port;
        }
    }

    bool startNode(const std::string& server, int port)
    {
        Node node;
        node.port = port;
        node.dir = root_ / std::to_string(port);
        std::filesystem::create_directories(node.dir);
        // Stored before the launch so that the pid is written into the list's own element, not
        // into a copy.
        nodes_.push_back(node);
        if (launch(server, nodes_.back()))
            return true;
        // A server that started but never became ready must be ended here, since once out of the
        // list the destructor would not find it. If none was started the pid is -1 and nothing is
        // done.
        endProcess(nodes_.back().pid);
        nodes_.pop_back();
        return false;
    }

    // Starts redis-server for `node` and waits for its readiness notice (sd_notify's READY=1).
    bool launch(const std::string& server, Node& node)
    {
        const std::filesystem::path notifyPath = node.dir / "notify.sock";
        // A restart finds the socket file of the earlier launch, and bind fails on a path that
        // exists.
        std::filesystem::remove(notifyPath);
        const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed structure supplies the
        // terminator.
        std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
        // Bound before the server starts, so a notice sent early waits in the socket until
        // awaitReady reads it.
        if (bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            reason_ = "cannot bind " + notifyPath.string() + ": " + std::strerror(errno);
            close(notify);
            return false;
        }
        const std::string port = std::to_string(node.port);
        // A node timeout of 1000 ms keeps fail-overs short, and validity factor 0 lets a replica
        // stand for election however long it has been cut off from its master. The empty save
        // turns snapshots off, leaving the append-only file as the one source of data after a
        // restart. A sync delay of 0 starts a replica's first copy without waiting for others.
        const std::vector<std::string> args{server,
                                            "--port",
                                            port,
                                            "--bind",
                                            "127.0.0.1",
                                            "--dir",
                                            node.dir.string(),
                                            "--cluster-enabled",
                                            "yes",
                                            "--cluster-config-file",
                                            "nodes.conf",
                                            "--cluster-node-timeout",
                                            "1000",
                                            "--cluster-replica-validity-factor",
                                            "0",
                                            "--save",
                                            "",
                                            "--logfile",
                                            (node.dir / "redis.log").string(),
                                            "--supervised",
                                            "systemd",
                                            "--protected-mode",
                                            "no",
                                            "--appendonly",
                                            options_.persistence == Persistence::APPEND_ONLY ? "yes" : "no",
                                            "--appendfsync",
                                            "always",
                                            "--repl-diskless-sync-delay",
                                            "0"};
        const pid_t pid = spawn(args, {"NOTIFY_SOCKET=" + notifyPath.string()}, -1);
        if (pid < 0) {
            close(notify);
            return false;
        }
        // Recorded before the wait, so that startNode can end the process if it never becomes
        // ready.
        node.pid = pid;
        const bool ready = awaitReady(notify, std::chrono::seconds(10));
        close(notify);
        if (!ready) {
            // The server's output goes to /dev/null, so its log is where the cause is found; the
            // first 600 characters go into the reason.
            std::ifstream log(node.dir / "redis.log");
            std::stringstream text;
            text << log.rdbuf();
            reason_ = "redis-server on port " + port + " did not start: " + text.str().substr(0, 600);
        }
        return ready;
    }

    static bool awaitReady(int notify, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Worked out anew on each pass, so other notices do not extend the limit: one that
            // arrives after 3 s of 10 leaves 7 s.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd fd{notify, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char message[512];
            const ssize_t n = recv(notify, message, sizeof message - 1, 0);
            if (n > 0 && std::string_view(message, static_cast<size_t>(n)).find("READY=1") != std::string_view::npos)
                return true;
        }
    }

    // fork and exec with extra environment; output to `outputFd` or /dev/null. Everything
    // the child needs is made before the fork.
    pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outputFd)
    {
        // These arrays point into the strings of args and env and are filled before the fork,
        // because a child of a threaded process should not allocate memory before exec.
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** variable = environ; *variable != nullptr; ++variable)
            envp.push_back(*variable);
        for (const std::string& variable : env)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Both descriptors close on exec, but the copies made by dup2 do not inherit that flag, so
        // the program keeps just its standard output and error.
        const int out = outputFd >= 0 ? outputFd : devNull;
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between the fork and the prctl, the death signal would never
            // come. A changed parent pid shows this, and the child leaves by itself.
            if (getppid() != parent)
                _exit(127);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve failed. _exit skips the exit handlers and buffered output
            // that the child copied from the test process.
            _exit(127);
        }
        close(devNull);
        if (pid < 0)
            reason_ = std::string("fork: ") + std::strerror(errno);
        return pid;
    }

    int runProgram(const std::vector<std::string>& args, std::string& output)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return -1;
        const pid_t pid = spawn(args, {}, pipeFds[1]);
        // The parent's copy of the write end must go, or the read below would never see the end of
        // the output.
        close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        // After a failed fork no writer is left, so the loop above ends at once and the result is
        // -1. Otherwise waitpid comes after the reading, so that a child with much output cannot
        // block on a full pipe.
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static void endProcess(pid_t pid)
    {
        // The guard matters: to the system, a kill on -1 means every process the user may signal,
        // and on 0 the caller's whole process group.
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        // Collects the child, so no zombie remains and its port is released before a restart can
        // ask for it.
        waitpid(pid, nullptr, 0);
    }

    void signalNode(int port, int signal, bool ends)
    {
        for (Node& node : nodes_) {
            if (node.port != port || node.pid < 0)
                continue;
            // endProcess sends SIGKILL itself, so the signal argument serves only the other
            // branch. Setting the pid to -1 is what lets restart() take the node up again.
            if (ends) {
                endProcess(node.pid);
                node.pid = -1;
            } else {
                ::kill(node.pid, signal);
            }
        }
    }

    static bool alive(const Node& node) { return node.pid > 0; }

    // The slot ranges and their masters' ports, as one node sees them.
    std::string slotView(int port) const
    {
        const Reply reply = command(port, {"CLUSTER", "SLOTS"});
        if (!reply || reply->type != REDIS_REPLY_ARRAY)
            return {};
        std::vector<std::string> ranges;
        long long served = 0;
        for (size_t i = 0; i < reply->elements; ++i) {
            const redisReply* range = reply->element[i];
            // Both ends belong to the range, hence the + 1: 0 to 5460 is 5461 slots.
            served += range->element[1]->integer - range->element[0]->integer + 1;
            ranges.push_back(std::to_string(range->element[0]->integer) + "-" +
                             std::to_string(range->element[1]->integer) + "@" +
                             std::to_string(range->element[2]->element[1]->integer));
        }
        // A cluster has 16384 slots; three masters may share them as 5461 + 5462 + 5461. A smaller
        // sum means that part of the keys has no master in this node's view.
        if (served != 16384)
            return {};
        // Nodes may list the ranges in different orders. Sorting makes equal views equal strings,
        // such as "0-5460@20001 " followed by the rest; text order will do, since views are only
        // compared for equality.
        std::sort(ranges.begin(), ranges.end());
        std::string view;
        for (const std::string& range : ranges)
            view += range + " ";
        return view;
    }

    Options options_;
    std::filesystem::path root_;
    std::vector<Node> nodes_;
    bool started_ = false;
    bool serversRun_ = false;
    std::string reason_;
};

} // namespace harklet::server::test

// In a test's set-up: skips the test where redis-server cannot run here, fails it
// where the cluster itself went wrong.
#define HARKLET_REQUIRE_CLUSTER(harness)                                                                               \
    do {                                                                                                               \
        if (!(harness).started()) {                                                                                    \
            if ((harness).serversRan())                                                                                \
                FAIL() << "the Redis Cluster failed: " << (harness).skipReason();                                      \
            else                                                                                                       \
                GTEST_SKIP() << "no Redis Cluster here: " << (harness).skipReason();                                   \
        }                                                                                                              \
    } while (false)
