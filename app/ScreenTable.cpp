// Which class each screen id has. An id without a class leaves its entry empty.
#include "app/Screen.h"

namespace harklet {

std::unique_ptr<Screen> createScreen(ScreenId id, platform::Instance instance, platform::Window* window)
{
    switch (id) {
    default:
        return nullptr;
    }
}

} // namespace harklet
