#include "app/Application.h"
#include "core/DataFolder.h"

#include "app/ScreenTable.h"
#include "app/WindowProc.h"
#include "audio/AudioRecorder.h"
#include "core/Log.h"
#include "id/PendingSender.h"
#include "platform/files/DeviceFiles.h"
#include "platform/messages/MessageLoop.h"
#include "platform/settings/Registry.h"
#include "platform/text/Utf.h"
#include "screens/ListeningScreen.h"
#include "screens/SendingScreen.h"
#include "ui/App.h"
#include "ui/Screen.h"
#include "ui/SoftKeyBar.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t TITLE_STRING = 1;
constexpr int32_t CLASS_STRING = 2;
constexpr int32_t APP_ICON = 101;
constexpr size_t STRING_BUFFER_CHARS = 1024;

void reportSettingsProblem(const std::string& problem)
{
    writeLog("Harklet: " + problem + "\r\n");
    std::fprintf(stderr, "harklet: %s\n", problem.c_str());
}

} // namespace

bool startApplication(Instance instance, int32_t showCommand)
{
    app.instance = instance;
    setScreenFactory(createScreen);
    std::u16string title = loadString(instance, TITLE_STRING, STRING_BUFFER_CHARS);
    std::u16string className = loadString(instance, CLASS_STRING, STRING_BUFFER_CHARS);

    // Single instance. Looked for before the log is opened, so that a second
    // start leaves the running instance's log alone.
    if (Window* running = findWindow(className, title)) {
        setForegroundWindow(running);
        return false;
    }

    // The data folder comes first, so that the very first run has its log too.
    createDirectory(DATA_FOLDER);
    if (auto logPath = hostPath(LOG_FILE))
        openLog(*logPath);
    writeLog("Harklet starting up\r\n");
    setSettingsProblemHandler(reportSettingsProblem);

    WindowClass windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.procedure = windowProc;
    windowClass.instance = instance;
    windowClass.icon = APP_ICON;
    windowClass.background = rgb(255, 255, 255);
    windowClass.className = className;
    if (!registerClass(windowClass))
        return false;

    Window* window = createWindowEx(0, className, title, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                    CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (!window)
        return false;
    app.mainWindow = window;
    app.recorder = nullptr;
    app.currentScreen = NO_SCREEN;
    for (auto& entry : app.screens)
        entry.reset();

    app.windowDc = getDC(app.mainWindow);
    shFullScreen(app.mainWindow, SHFS_HIDESIPBUTTON);
    app.imageDc = createCompatibleDC();
    app.backBufferDc = createCompatibleDC();
    layoutWindow();

    // Square, so that it still covers the client area after the display turns.
    int32_t side = std::max(app.screenWidth, app.screenHeight);
    app.backBuffer = createCompatibleBitmap(side, side);
    app.backBufferDc->selectBitmap(app.backBuffer.get());
    app.historyTop = -1;

    if (Window* menuBar = shFindMenuBar(app.mainWindow)) {
        writeLog("Deleting existing menu bar\r\n");
        destroyWindow(menuBar);
    }
    app.softKeyBar = std::make_unique<SoftKeyBar>();
    readBrowserPath();
    readSettings();
    app.pendingSender = std::make_unique<PendingSender>(instance);
    app.pendingSender->sendAll(app.idServerUrl);
    layoutWindow();
    switchScreen(SPLASH_SCREEN);
    showWindow(app.mainWindow, showCommand);
    updateWindow(app.mainWindow);
    return true;
}

int32_t runMessageLoop()
{
    Message message;
    while (getMessage(message)) {
        translateMessage(message);
        dispatchMessage(message);
    }
    return int32_t(message.wParam);
}

void shutDown()
{
    switchScreen(NO_SCREEN);
    // A record thread may still be starting a recording with the recorder and
    // the listening screen; both are deleted below.
    if (auto* listening = dynamic_cast<ListeningScreen*>(app.screens[size_t(LISTENING_SCREEN)].get()))
        listening->waitForRecordThread();
    // An upload reads the recorder's image: it is aborted and waited for first.
    if (auto* sending = dynamic_cast<SendingScreen*>(app.screens[size_t(SENDING_SCREEN)].get()))
        sending->stopWorkers();
    // A recording in flight stays waiting: it is removed only once it is stored or answered.
    app.pendingSender.reset();
    delete app.recorder.exchange(nullptr);
    closeLog();
    for (auto& entry : app.screens)
        entry.reset();
    app.ownerId.clear();
    app.idServerUrl.clear();
    app.softKeyBar.reset();
    app.browserPath.clear();
    app.imageDc.reset();
    app.backBufferDc->selectBitmap(nullptr);
    app.backBuffer.reset();
    app.backBufferDc.reset();
    app.windowDc.reset();
}

} // namespace harklet
