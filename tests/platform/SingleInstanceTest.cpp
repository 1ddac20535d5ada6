// The single-instance socket: a local client that connects and sends nothing
// may not keep the next start's request from the holder.
#include "platform/instance/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace platform {
namespace {

// Occupies a holder's socket with a raw connection that stays open and never writes, then starts a
// second instance on the same folder. The second must fail to claim, yet its activation request
// must still reach the holder's callback, exactly once. The count is atomic and polled, so the
// minute's limit is only spent if the request never arrives.
TEST(SingleInstance, ASilentClientDoesNotHoldOffTheNextStart)
{
    const auto folder = std::filesystem::temp_directory_path() / ("single-instance-test-" + std::to_string(::getpid()));
    std::atomic<int> activations{0};
    {
        SingleInstance holder(folder, [&] { ++activations; });
        ASSERT_TRUE(holder.claim());

        const std::string name = holder.socketName();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The length stops at the name's last byte. In Linux's abstract namespace, chosen by the
        // zero first byte, trailing zeros would belong to the name and the connect would miss the
        // holder.
        ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address),
                            socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);

        SingleInstance second(folder, {});
        EXPECT_FALSE(second.claim());
        EXPECT_TRUE(second.activateOther());
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (activations == 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(activations, 1);
        ::close(silent);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace platform
