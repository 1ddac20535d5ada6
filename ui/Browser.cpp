#include "ui/Browser.h"

#include "core/Log.h"
#include "core/TextConversion.h"
#include "platform/shell/Shell.h"
#include "ui/App.h"

#include <cctype>
#include <string_view>

namespace harklet {

namespace {

// Addresses come from the identification server. Only web addresses may reach
// the browser program: another scheme (file:, a command-line option such as
// "--foo") would make it do something else than show a page.
bool isWebAddress(std::string_view address)
{
    auto hasScheme = [&](std::string_view scheme) {
        if (address.size() <= scheme.size())
            return false;
        for (size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i])
                return false;
        return true;
    };
    return hasScheme("http://") || hasScheme("https://");
}

} // namespace

void LaunchURL(const char* address)
{
    std::optional<std::u16string> wide = toWide(address);
    if (!wide)
        return;
    // The setting as it stands now: the file may have changed since the start.
    readBrowserPath();
    platform::ShellExecuteInfo info;
    info.size = 60;
    info.mask = platform::SEE_MASK_FLAG_NO_UI | platform::SEE_MASK_NOCLOSEPROCESS;
    info.file = app.browserPath;
    info.parameters = *wide;
    info.show = platform::SW_SHOWNORMAL;
    if (isWebAddress(address) && platform::shellExecuteEx(info))
        writeLog("LaunchURL: successfully called ShellExecuteEx\r\n");
    else
        writeLog("LaunchURL: ShellExecuteEx failed\r\n");
}

} // namespace harklet
