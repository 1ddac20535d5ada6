// Threads and the clock.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// CreateThread: starts a thread that runs on its own; its handle is not kept.
bool createThread(std::function<void()> body);
// Sleep: on the window thread it follows the platform clock (which a test's
// virtual clock advances at once); on other threads it really waits.
void sleep(uint32_t milliseconds);
// GetTickCount: milliseconds on the platform clock.
uint32_t getTickCount();

} // namespace platform
