#include "platform/sound/Sound.h"

#include "platform/device/Device.h"

namespace platform {

bool playSound(const char16_t* name, Instance instance, uint32_t flags)
{
    Backend& backend = Device::current().backend();
    if (!name) {
        backend.stopSound();
        return true;
    }
    std::u16string_view n(name);
    if ((flags & SND_RESOURCE) != SND_RESOURCE || n.size() < 2 || n[0] != u'#')
        return false;
    int32_t id = 0;
    for (char16_t c : n.substr(1)) {
        if (c < u'0' || c > u'9' || id > 100000)
            return false;
        id = id * 10 + (c - u'0');
    }
    std::span<const uint8_t> wave = findSound(instance, id);
    if (wave.empty())
        return false;
    backend.playSound(wave);
    return true;
}

} // namespace platform
