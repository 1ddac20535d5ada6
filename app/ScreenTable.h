// Which class each screen id has: the one place that names every screen class.
#pragma once

#include "ui/Screen.h"

namespace harklet {

// A new object of the screen class the table gives for the id; none for the
// ids without a class.
std::unique_ptr<Screen> createScreen(ScreenId id, platform::Instance instance, platform::Window* window);

} // namespace harklet
