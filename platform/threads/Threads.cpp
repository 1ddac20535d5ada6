#include "platform/threads/Threads.h"

#include "platform/device/Device.h"

#include <thread>

namespace platform {

bool createThread(std::function<void()> body)
{
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void sleep(uint32_t milliseconds) { Device::current().sleep(milliseconds); }

uint32_t getTickCount() { return uint32_t(Device::current().now()); }

} // namespace platform
