#include "ui/App.h"

#include "core/Settings.h"
#include "id/PendingSender.h"
#include "platform/text/Utf.h"
#include "ui/Screen.h"
#include "ui/SoftKeyBar.h"

namespace harklet {

using namespace platform;

App app;

namespace {

constexpr uint32_t OWNER_ID_BUFFER_BYTES = 256;
constexpr const char16_t* DEFAULT_OWNER_ID = u"2422";
constexpr uint32_t ID_SERVER_URL_BUFFER_BYTES = 1024;
// The identification server, chosen when the program is built; the setting
// "idServerUrl" names another (a test server, say).
constexpr const char* DEFAULT_ID_SERVER_URL = HARKLET_ID_SERVER_URL;
constexpr uint32_t BROWSER_PATH_BUFFER_BYTES = 1024;
// The browser that opens web addresses: the desktop's opener of addresses,
// unless the setting "browserPath" names another program.
constexpr const char16_t* DEFAULT_BROWSER = u"xdg-open";

} // namespace

void readSettings()
{
    app.ownerId = readTextSetting(u"ownerID", OWNER_ID_BUFFER_BYTES).value_or(DEFAULT_OWNER_ID);
    std::optional<std::u16string> server = readTextSetting(u"idServerUrl", ID_SERVER_URL_BUFFER_BYTES);
    app.idServerUrl = server ? utf16ToUtf8(*server) : DEFAULT_ID_SERVER_URL;
}

void readBrowserPath()
{
    app.browserPath = readTextSetting(u"browserPath", BROWSER_PATH_BUFFER_BYTES).value_or(DEFAULT_BROWSER);
}

void exitApplication()
{
    if (app.mainWindow) {
        destroyWindow(app.mainWindow);
        app.mainWindow = nullptr;
    }
}

} // namespace harklet
