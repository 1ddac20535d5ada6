/*
 * Each read opens the settings key, queries one value of a fixed type into a bounded buffer and
 * decodes the bytes; a failure at either step ends in nullopt or the caller's fallback.
 */
#include "core/Settings.h"

#include "platform/settings/Registry.h"

#include <cstring>
#include <vector>

namespace harklet {

using namespace platform;

std::optional<std::u16string> readTextSetting(std::u16string_view name, uint32_t maxBytes)
{
    RegistryKeyHandle key = regOpenKeyEx(HKEY_LOCAL_MACHINE, SETTINGS_KEY);
    if (!key)
        return std::nullopt;
    std::vector<uint8_t> buffer(maxBytes);
    uint32_t size = maxBytes;
    if (regQuerySetting(key.get(), name, REG_SZ, buffer.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::u16string text;
    // Units are stored low byte first; an odd last byte is dropped, so 5 bytes give at most two
    // units.
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        char16_t c = char16_t(buffer[i] | (buffer[i + 1] << 8));
        if (c == 0)
            break;
        text += c;
    }
    return text;
}

uint32_t readNumberSetting(std::u16string_view name, uint32_t fallback)
{
    uint8_t data[4];
    // Preset so that a one-byte value 05 over fallback 0x100 reads as 0x105.
    std::memcpy(data, &fallback, sizeof data);
    RegistryKeyHandle key = regOpenKeyEx(HKEY_LOCAL_MACHINE, SETTINGS_KEY);
    if (!key)
        return fallback;
    uint32_t size = sizeof data;
    if (regQuerySetting(key.get(), name, REG_DWORD, data, &size) != ERROR_SUCCESS)
        return fallback;
    uint32_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

} // namespace harklet
