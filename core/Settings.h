// The program's settings: the key they live under and reads of its values by
// type. A value of another type than its setting's counts as missing (and is
// reported once, by the settings service), so its default applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harklet {

// HKEY_LOCAL_MACHINE\SOFTWARE\Harklet.
inline constexpr const char16_t* SETTINGS_KEY = u"SOFTWARE\\Harklet";

// A text value (REG_SZ) up to its first zero unit; none when it is missing, is
// not text or takes more than `maxBytes` bytes.
std::optional<std::u16string> readTextSetting(std::u16string_view name, uint32_t maxBytes);
// A 4-byte number (REG_DWORD), or `fallback` when it is missing or not a number.
// A shorter value overwrites only its own bytes of the fallback, as the
// registry does with a preset 4-byte buffer.
uint32_t readNumberSetting(std::u16string_view name, uint32_t fallback);

} // namespace harklet
