#include "platform/messages/MessageLoop.h"

#include "platform/device/Device.h"
#include "platform/window/Window.h"

namespace platform {

bool getMessage(Message& message) { return Device::current().getMessage(message); }

int32_t dispatchMessage(const Message& message)
{
    if (!message.window)
        return 0;
    return sendMessage(message.window, message.message, message.wParam, message.lParam);
}

bool postMessage(Window* window, uint32_t message, uint32_t wParam, int32_t lParam)
{
    Device::current().post(Message{window, message, wParam, lParam});
    return true;
}

void postQuitMessage(int32_t exitCode) { Device::current().postQuit(exitCode); }

uint32_t setTimer(Window* window, uint32_t id, uint32_t milliseconds)
{
    if (!Device::current().isLive(window))
        return 0;
    Device::current().setTimer(window, id, milliseconds);
    return id;
}

bool killTimer(Window* window, uint32_t id) { return Device::current().killTimer(window, id); }

} // namespace platform
