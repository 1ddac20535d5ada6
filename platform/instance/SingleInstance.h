// One running instance per data folder: a lock file in the folder says which
// process runs, and a local socket named after the folder lets a second start
// ask that process to come to the front.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

class SingleInstance {
public:
    // Makes the data folder if it is missing and checks that it can hold the
    // program's files (the lock among them). What is wrong, in a few words,
    // or nothing when the folder is usable.
    static std::string prepareFolder(const std::filesystem::path& dataFolder);

    // onActivate runs on a listener thread when another start asks for the front.
    SingleInstance(std::filesystem::path dataFolder, std::function<void()> onActivate);
    ~SingleInstance();

    // Claims the folder for this process; false when another process holds it.
    bool claim();
    // Whether another process holds the folder.
    bool heldElsewhere();
    // Asks the holding process to come to the front; false when it cannot be reached.
    bool activateOther();

    // Whether the bytes a second start sent ask for the front.
    static bool isActivation(std::string_view received);
    // The abstract socket's name (without its leading zero byte) that the
    // holder listens on.
    std::string socketName() const;

private:
    void listen();

    std::filesystem::path folder_;
    std::function<void()> onActivate_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread listener_;
};

} // namespace platform
