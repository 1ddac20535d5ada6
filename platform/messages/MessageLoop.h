// The window thread's message loop, posting from any thread, and timers.
#pragma once

#include "platform/device/Messages.h"

#include <cstdint>

namespace platform {

// GetMessageW for all windows of the thread: false when the quit message arrives.
bool getMessage(Message& message);
// TranslateMessage: characters are not made from keys here, nothing to do.
inline bool translateMessage(const Message&) { return false; }
// DispatchMessageW: the message's window procedure, or nothing for a window
// that no longer exists.
int32_t dispatchMessage(const Message& message);
// PostMessageW: callable from any thread.
bool postMessage(Window* window, uint32_t message, uint32_t wParam, int32_t lParam);
// PostQuitMessage.
void postQuitMessage(int32_t exitCode);
// SetTimer without a callback; the same id re-arms the timer.
uint32_t setTimer(Window* window, uint32_t id, uint32_t milliseconds);
// KillTimer.
bool killTimer(Window* window, uint32_t id);

} // namespace platform
