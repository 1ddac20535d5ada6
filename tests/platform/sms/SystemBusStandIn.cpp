#include "tests/platform/sms/SystemBusStandIn.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harklet::test {

namespace {

// Only an upper bound for a slow machine: readLine returns as soon as the line is there.
constexpr int START_MILLISECONDS = 60000;

// Decodes a field of the record file, two hex digits to a byte: "436166c3a9" gives the UTF-8 bytes
// of "Café". A "-" stands for an empty field, since fields are split at white space and an empty
// one would vanish and shift those after it.
std::string unhexed(const std::string& hex)
{
    if (hex == "-")
        return {};
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& errors)
{
    int pipeFds[2];
    // The close-on-exec flag keeps the pipe's own descriptors out of the child. The copy that dup2
    // makes as standard output does not carry the flag, so it survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the spawn. posix_spawn does not
    // search PATH, so the first argument has to be a full path.
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    // The parent's copy of the write end has to be closed too. While it is open, a read would
    // never see the end of the output after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
}

ChildProcess::~ChildProcess()
{
    // The check matters beyond tidiness: kill with the initial -1 would signal every process the
    // user may signal. waitpid then reaps the child, so it is gone before the folder it writes to
    // is removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0)
        ::close(output_);
}

std::optional<std::string> ChildProcess::readLine(int milliseconds)
{
    // One deadline for the whole call, so output that arrives in pieces without a newline does not
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Looked at before the clock, so a line that came along with an earlier one is returned at
        // once. After reading "a\nb\n", the first call gives "a" and the next gives "b" without
        // touching the pipe.
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || output_ < 0)
            return std::nullopt;
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            return std::nullopt;
        char buffer[512];
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        // At the end of the output, text without a closing newline stays in pending_ and is not
        // returned as a line.
        if (n <= 0)
            return std::nullopt;
        pending_.append(buffer, size_t(n));
    }
}

SystemBusAddress::SystemBusAddress(const std::string& address)
{
    // Copied, because setenv may invalidate the pointer that getenv returned. No value at all is
    // kept apart from an empty one, so that the destructor can remove the variable again.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        previous_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

SystemBusAddress::~SystemBusAddress()
{
    if (previous_)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

SilentSystemBus::SilentSystemBus()
{
    std::string path = (folder_.path() / "silent-bus").string();
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path needs room for its closing zero, which the zeroed structure supplies. A temporary
    // folder with too long a name leaves the object not ready.
    if (path.size() >= sizeof where.sun_path)
        return;
    std::copy(path.begin(), path.end(), where.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections wait in the backlog; none is ever accepted or answered.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // Set only when the socket is listening, so ready() is true and the variable changed only
    // after every step has worked.
    listener_ = fd;
    address_.emplace("unix:path=" + path);
}

SilentSystemBus::~SilentSystemBus()
{
    // The variable is restored first, so that it does not point at a closed socket.
    address_.reset();
    if (listener_ >= 0)
        ::close(listener_);
}

PrivateSystemBus::PrivateSystemBus()
{
    std::filesystem::path config = folder_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << folder_.path().string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // With --nofork the daemon stays the process that was spawned, so the signal at the end
    // reaches it. --print-address=1 writes the address to standard output, which is the pipe.
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                             "--nopidfile", "--print-address=1"},
                    folder_.path() / "bus-errors.log");
    if (!daemon_->running())
        return;
    address_ = daemon_->readLine(START_MILLISECONDS);
    if (address_)
        variable_.emplace(*address_);
}

PrivateSystemBus::~PrivateSystemBus()
{
    // First the variable, then the daemon; the folder with its socket and log goes last, as a
    // member declared before them.
    variable_.reset();
    daemon_.reset();
}

ModemManagerStandIn::ModemManagerStandIn(const PrivateSystemBus& bus, ModemManagerOptions options)
    : record_(bus.folder() / "modem-record.txt")
{
    // A bus may see several stand-ins, one after the other; each records anew.
    std::filesystem::remove(record_);
    // Builds the JSON the mock takes as its parameters. The defaults give "modems": 1,
    // "plain_modems": 0 and "delay": 0, and "refuse" is present only when an error name was set.
    std::ostringstream parameters;
    parameters << "{\"record\": \"" << record_.string() << "\", \"modems\": " << options.modems
               << ", \"plain_modems\": " << options.plainModems << ", \"delay\": " << options.delaySeconds;
    if (!options.refuse.empty())
        parameters << ", \"refuse\": \"" << options.refuse << "\"";
    parameters << "}";
    process_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t",
                                              HARKLET_MODEM_MANAGER_STAND_IN, "-l",
                                              (bus.folder() / "modem-calls.log").string(), "-p", parameters.str()},
                     bus.folder() / "modem-errors.log");
    ready_ = process_->running() && process_->readLine(START_MILLISECONDS) == "ready";
}

ModemManagerStandIn::~ModemManagerStandIn() { process_.reset(); }

std::vector<ModemRecord> ModemManagerStandIn::records() const
{
    std::vector<ModemRecord> records;
    std::ifstream in(record_);
    std::string line;
    // Each line starts with its kind. A send is followed by the object path, number and text in
    // hex, class, report flag and refused flag; any other kind is read as a deletion with just a
    // path. The hex keeps spaces in a text from splitting it. Without a file the list is empty.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        ModemRecord r;
        if (kind == "send") {
            std::string number, text;
            int report = 0, refused = 0;
            fields >> r.send >> number >> text >> r.messageClass >> report >> refused;
            r.number = unhexed(number);
            r.text = unhexed(text);
            r.deliveryReport = report != 0;
            r.refused = refused != 0;
        } else {
            fields >> r.deleted;
        }
        records.push_back(r);
    }
    return records;
}

} // namespace harklet::test
