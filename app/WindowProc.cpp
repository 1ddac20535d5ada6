#include "app/WindowProc.h"

#include "app/Application.h"
#include "audio/AudioRecorder.h"
#include "core/Log.h"
#include "platform/messages/MessageLoop.h"
#include "screens/ListeningScreen.h"
#include "ui/App.h"
#include "ui/Screen.h"

namespace harklet {

using namespace platform;

namespace {

void paintWindow(Window* window)
{
    if (!getUpdateRect(window, nullptr, false))
        return;
    PaintStruct ps;
    if (!beginPaint(window, ps))
        return;
    Rect rc;
    getClientRect(app.mainWindow, rc);
    if (Screen* screen = currentScreenObject())
        screen->paint(ps, rc);
    endPaint(window, ps);
}

int32_t keyReleased(Window* window, uint32_t message, uint32_t key, int32_t keyData)
{
    // The talk and volume keys belong to the phone.
    if (key == VK_F3 || key == VK_VOLUME_DOWN || key == VK_VOLUME_UP)
        return defWindowProc(window, message, key, keyData);
    if (Screen* screen = currentScreenObject())
        return screen->onKey(key, keyData);
    return 1;
}

// The capture device filled its buffer or handed it back after a reset.
void recordingDone()
{
    writeLog("Harklet: got MM_WIM_DATA message\r\n");
    // Whether or not it is current, the listening screen knows which recording
    // ended: it has the recorder finish it, then decides where to go.
    if (auto* listening = dynamic_cast<ListeningScreen*>(app.screens[size_t(LISTENING_SCREEN)].get()))
        listening->recordingFinished();
    else if (AudioRecorder* recorder = app.recorder.load())
        recorder->finishRecording();
}

} // namespace

int32_t windowProc(Window* window, uint32_t message, uint32_t wParam, int32_t lParam)
{
    switch (message) {
    case WM_CREATE: return 0;
    case WM_DESTROY:
        postQuitMessage(0);
        shutDown();
        return 0;
    case WM_SIZE: layoutWindow(); return 0;
    case WM_ACTIVATE:
        if (loWord(wParam) == WA_ACTIVE || loWord(wParam) == WA_CLICKACTIVE)
            showWindow(window, SW_SHOWNORMAL);
        return 0;
    case WM_PAINT: paintWindow(window); return 0;
    case WM_SETTINGCHANGE:
        if (wParam == SETTINGCHANGE_RESET)
            layoutWindow();
        return 0;
    case WM_KEYUP: return keyReleased(window, message, wParam, lParam);
    case WM_COMMAND: return defWindowProc(window, message, wParam, lParam);
    case WM_TIMER:
        if (Screen* screen = currentScreenObject())
            screen->onTimer(wParam, lParam);
        return 0;
    case WM_LBUTTONUP:
        if (Screen* screen = currentScreenObject())
            return screen->onTap(wParam, uint32_t(lParam));
        return 1;
    case MM_WIM_DATA: recordingDone(); return 0;
    case WM_USER:
        if (Screen* screen = currentScreenObject())
            screen->onUserMessage();
        return 0;
    default:
        // Everything else is answered as done without the default processing:
        // key presses do nothing, WM_CLOSE does not close, the background is not erased.
        if (app.mainWindow)
            shFullScreen(app.mainWindow, SHFS_HIDESIPBUTTON);
        return 1;
    }
}

void layoutWindow()
{
    if (!app.mainWindow)
        return;
    app.screenWidth = getDeviceCaps(nullptr, HORZRES);
    app.screenHeight = getDeviceCaps(nullptr, VERTRES);
    Rect r;
    getWindowRect(app.mainWindow, r);
    moveWindow(app.mainWindow, r.left, r.top, app.screenWidth - r.left, app.screenHeight - r.top, false);
}

} // namespace harklet
