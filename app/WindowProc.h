// The main window's message handler: the one entry through which the platform
// reaches the program on the window thread.
#pragma once

#include "platform/window/Window.h"

namespace harklet {

int32_t windowProc(platform::Window* window, uint32_t message, uint32_t wParam, int32_t lParam);
// Keeps the window's top-left corner and stretches it to the display's right and bottom edges.
void layoutWindow();

} // namespace harklet
