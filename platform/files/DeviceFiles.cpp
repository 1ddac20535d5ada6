#include "platform/files/DeviceFiles.h"

#include "platform/device/Device.h"
#include "platform/text/Utf.h"

#include <system_error>

namespace platform {

std::optional<std::filesystem::path> hostPath(std::u16string_view devicePath)
{
    std::u16string folder = Device::current().dataFolderOnDevice();
    if (folder.empty() || devicePath.size() < folder.size())
        return std::nullopt;
    std::u16string head(devicePath.substr(0, folder.size()));
    for (auto& c : head)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    for (auto& c : folder)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    std::u16string_view rest = devicePath.substr(folder.size());
    if (head != folder || (!rest.empty() && rest.front() != u'\\'))
        return std::nullopt;

    std::filesystem::path path = Device::current().dataFolder();
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = rest.size();
        std::u16string_view part = rest.substr(start, end - start);
        if (part == u"..")
            return std::nullopt;
        if (!part.empty() && part != u".") {
            if (part.find(u'/') != std::u16string_view::npos)
                return std::nullopt;
            path /= utf16ToUtf8(part);
        }
        start = end + 1;
    }
    return path;
}

bool createDirectory(std::u16string_view devicePath)
{
    auto path = hostPath(devicePath);
    if (!path)
        return false;
    std::error_code error;
    return std::filesystem::create_directories(*path, error);
}

} // namespace platform
