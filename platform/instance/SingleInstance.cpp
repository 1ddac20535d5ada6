#include "platform/instance/SingleInstance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* LOCK_FILE = "harklet.lock";
constexpr const char* ACTIVATE = "activate\n";

// An abstract socket address (no file), named after the folder's canonical path.
sockaddr_un addressOf(const std::string& name, socklen_t& length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof address.sun_path - 1));
    return address;
}

} // namespace

std::string SingleInstance::prepareFolder(const std::filesystem::path& dataFolder)
{
    std::string named = "the data folder '" + dataFolder.string() + "'";
    std::error_code error;
    auto status = std::filesystem::status(dataFolder, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
        return named + " is not a folder";
    if (!std::filesystem::exists(status)) {
        std::filesystem::create_directories(dataFolder, error);
        if (error)
            return "cannot create " + named + ": " + error.message();
    }
    // Writing is what the program does there: the lock, the log, the songs.
    if (::access(dataFolder.c_str(), W_OK | X_OK) != 0)
        return "cannot write in " + named + ": " + std::strerror(errno);
    int fd = ::open((dataFolder / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot write in " + named + ": " + std::strerror(errno);
    ::close(fd);
    return {};
}

SingleInstance::SingleInstance(std::filesystem::path dataFolder, std::function<void()> onActivate)
    : folder_(std::move(dataFolder)), onActivate_(std::move(onActivate))
{
}

SingleInstance::~SingleInstance()
{
    stopping_ = true;
    if (listenFd_ >= 0)
        ::shutdown(listenFd_, SHUT_RDWR);
    if (listener_.joinable())
        listener_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::string SingleInstance::socketName() const
{
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(folder_, error);
    std::string path = (error ? folder_ : canonical).string();
    uint64_t hash = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : path)
        hash = (hash ^ c) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "harklet-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

bool SingleInstance::claim()
{
    if (lockFd_ >= 0)
        return true;
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    int fd = ::open((folder_ / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return true; // an unusable folder cannot be shared either: run without the rule
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_un address = addressOf(socketName(), length);
    if (listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listenFd_, 4) == 0) {
        listener_ = std::thread([this] { listen(); });
    } else if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    return true;
}

bool SingleInstance::heldElsewhere()
{
    if (lockFd_ >= 0)
        return false;
    int fd = ::open((folder_ / LOCK_FILE).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // also drops the lock if it was taken for the test
    return held;
}

bool SingleInstance::activateOther()
{
    socklen_t length = 0;
    sockaddr_un address = addressOf(socketName(), length);
    // The holder may have taken the lock an instant before it listens.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
            bool sent = ::write(fd, ACTIVATE, std::strlen(ACTIVATE)) == ssize_t(std::strlen(ACTIVATE));
            ::close(fd);
            return sent;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool SingleInstance::isActivation(std::string_view received) { return received.starts_with(ACTIVATE); }

void SingleInstance::listen()
{
    while (!stopping_) {
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Anyone on the machine may connect: one that sends nothing must not
        // hold the listener from the next start's message.
        const timeval patience{.tv_sec = 1, .tv_usec = 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char buffer[32];
        ssize_t n = ::read(client, buffer, sizeof buffer);
        ::close(client);
        if (n > 0 && isActivation(std::string_view(buffer, size_t(n))) && onActivate_)
            onActivate_();
    }
}

} // namespace platform
