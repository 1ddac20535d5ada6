// The device's folders on this machine. The program's data folder on the
// device (DeviceOptions::dataFolderOnDevice) is a folder of the host (the
// user's data folder, or one given on the command line); the device's
// backslash paths below it become slash paths, names and formats unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The host path of a device path; none for a path outside the mapped folder or
// one that tries to climb out of it.
std::optional<std::filesystem::path> hostPath(std::u16string_view devicePath);
// CreateDirectoryW: false when it cannot be made or exists already.
bool createDirectory(std::u16string_view devicePath);

} // namespace platform
