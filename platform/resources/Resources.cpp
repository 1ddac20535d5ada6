#include "platform/resources/Resources.h"

#include "platform/images/Images.h"

namespace platform {

std::u16string loadString(Instance instance, int32_t id, size_t bufferChars)
{
    if (!instance || bufferChars == 0)
        return {};
    auto it = instance->strings.find(id);
    if (it == instance->strings.end())
        return {};
    return it->second.substr(0, bufferChars - 1);
}

BitmapHandle loadImageResource(Instance instance, int32_t id)
{
    if (!instance)
        return nullptr;
    auto it = instance->images.find(id);
    return it == instance->images.end() ? nullptr : decodeImage(it->second);
}

std::span<const uint8_t> findSound(Instance instance, int32_t id)
{
    if (!instance)
        return {};
    auto it = instance->sounds.find(id);
    return it == instance->sounds.end() ? std::span<const uint8_t>{} : it->second;
}

BitmapHandle loadIcon(Instance instance, int32_t id)
{
    if (!instance)
        return nullptr;
    auto it = instance->icons.find(id);
    return it == instance->icons.end() ? nullptr : decodeImage(it->second);
}

} // namespace platform
