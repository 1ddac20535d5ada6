// The registry's stand-in: keys and typed values kept in a text file in the
// syntax of registry exports (.reg), read afresh whenever the file changes.
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Harklet]
//   "ownerID"="2422"
//   "connLingerTime"=dword:00000001
//   "raw"=hex:01,02,03
//
// Strings are UTF-8 (or UTF-16LE with a byte-order mark, as registry editors
// export them) in the file and UTF-16 (with their terminator) as values,
// as the phone stores them. Nothing here writes the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

// Result codes.
constexpr int32_t ERROR_SUCCESS = 0;
constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
constexpr int32_t ERROR_INVALID_HANDLE = 6;
constexpr int32_t ERROR_MORE_DATA = 234;

enum class RootKey { LOCAL_MACHINE, CURRENT_USER };
constexpr RootKey HKEY_LOCAL_MACHINE = RootKey::LOCAL_MACHINE;

struct RegistryValue {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

// An open key: the values it held when it was opened.
class RegistryKey {
public:
    explicit RegistryKey(std::map<std::u16string, RegistryValue> values) : values_(std::move(values)) {}
    const RegistryValue* find(std::u16string_view name) const;

private:
    std::map<std::u16string, RegistryValue> values_; // by lower-case name
};

using RegistryKeyHandle = std::unique_ptr<RegistryKey>;

// RegOpenKeyExW: none when the key does not exist. RegCloseKey is the handle's end.
RegistryKeyHandle regOpenKeyEx(RootKey root, std::u16string_view subKey);
// RegQueryValueExW: copies the value into data when it fits in *size bytes and
// sets *size to its length; ERROR_MORE_DATA when it does not fit,
// ERROR_FILE_NOT_FOUND when there is no such value. type, data may be null.
int32_t regQueryValueEx(const RegistryKey* key, std::u16string_view name, uint32_t* type, uint8_t* data,
                        uint32_t* size);

// A program setting: as regQueryValueEx, but a value of another type than
// expectedType counts as missing (ERROR_FILE_NOT_FOUND, so that the setting's
// default applies), and is reported, naming the setting and both types, once
// for each version of the file.
int32_t regQuerySetting(const RegistryKey* key, std::u16string_view name, uint32_t expectedType, uint8_t* data,
                        uint32_t* size);

// Receives one message for each problem in the settings file (naming the file
// and line), once for each version of the file.
void setSettingsProblemHandler(std::function<void(const std::string&)> handler);

// A settings file larger than this (1 MB) is refused whole: settings are a few
// hundred bytes, and anything this large is a mistake, such as a device file.
constexpr size_t MAX_SETTINGS_BYTES = size_t(1) << 20;

// Reads a settings file (UTF-8, or UTF-16LE after its byte-order mark); exposed
// for tests. Problems are appended as messages.
std::map<std::u16string, std::map<std::u16string, RegistryValue>>
parseSettings(std::string_view text, const std::string& fileName, std::vector<std::string>& problems);

} // namespace platform
