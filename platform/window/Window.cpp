/*
 * Carries out the window calls on the current device, which holds the windows, the display and the
 * backend; nothing is stored here. Calls that act on a window first check that it is live and
 * belongs to this process. Painting goes in steps: invalidate marks the window dirty, WM_PAINT
 * reaches its procedure, beginPaint clears the mark and endPaint presents the display. Messages
 * are direct calls into the class procedure, so a handler can re-enter these functions, or destroy
 * the window, before the caller continues.
 */
#include "platform/window/Window.h"

#include "platform/device/Device.h"
#include "platform/instance/SingleInstance.h"
#include "platform/text/Utf.h"

namespace platform {

using A = WindowAccess;

namespace {

Device& device() { return Device::current(); }

// A window of this process that may be used.
bool usable(Window* window) { return device().isLive(window) && !window->remote(); }

// A context that draws into the window's part of the display.
DeviceContextHandle windowDc(const Window* window)
{
    // The context gets a callback, not a fixed target, so each call of it sees the window's
    // present position and visibility, and an empty target once the window is gone.
    return std::make_unique<DeviceContext>([window] { return windowDrawTarget(window); });
}

// Callable from any thread; another thread's request wakes the loop to paint.
void invalidate(Window* window)
{
    // Marked before the wake; in the other order the loop could look, find nothing to paint and
    // sleep again.
    A::dirty(window) = true;
    if (!device().onWindowThread())
        device().backend().wake();
}

} // namespace

bool registerClass(const WindowClass& windowClass) { return device().registerClass(windowClass); }

Window* createWindowEx(uint32_t exStyle, const std::u16string& className, const std::u16string& title, uint32_t style,
                       int32_t x, int32_t y, int32_t width, int32_t height, Window* parent, void* menu,
                       Instance instance, void* param)
{
    const WindowClass* windowClass = device().findClass(className);
    if (!windowClass)
        return nullptr;
    // The first window of the program claims the data folder for this process.
    if (!device().singleInstance().claim())
        return nullptr;
    Window* window = device().addWindow(std::make_unique<Window>(*windowClass, title));
    int32_t top = device().statusBarHeight();
    Rect r;
    // A default width or height reaches the display's edge instead of being added to the corner.
    // On a 240 by 320 display with a 26 pixel status bar, four defaults give (0, 26, 240, 320); x
    // = 10 with a default width gives right = 240, a width of 230.
    r.left = x == CW_USEDEFAULT ? 0 : x;
    r.top = y == CW_USEDEFAULT ? top : y;
    r.right = width == CW_USEDEFAULT ? device().displayWidth() : r.left + width;
    r.bottom = height == CW_USEDEFAULT ? device().displayHeight() : r.top + height;
    A::rect(window) = r;
    A::paintDc(window) = windowDc(window);
    invalidate(window);
    device().backend().setTitle(utf16ToUtf8(title));
    if (BitmapHandle icon = loadIcon(windowClass->instance, windowClass->icon))
        device().backend().setIcon(*icon);
    sendMessage(window, WM_CREATE, 0, 0);
    // The WM_CREATE handler may have destroyed the window, so the pointer is checked before it is
    // used again or returned.
    if (!device().isLive(window))
        return nullptr;
    if (style & WS_VISIBLE)
        showWindow(window, SW_SHOW);
    return window;
}

bool destroyWindow(Window* window)
{
    if (!usable(window))
        return false;
    // Hiding and WM_DESTROY come while the window is still usable, since sendMessage drops
    // messages to one that is not.
    showWindow(window, SW_HIDE);
    sendMessage(window, WM_DESTROY, 0, 0);
    A::alive(window) = false;
    device().forgetWindow(window);
    return true;
}

Window* findWindow(const std::u16string& className, const std::u16string& title)
{
    for (auto& w : device().windows())
        if (w->alive() && !w->remote() && w->windowClass().className == className && w->title() == title)
            return w.get();
    // Another process of the program that uses the same data folder.
    if (!device().singleInstance().heldElsewhere())
        return nullptr;
    // This record has a class name but no procedure. It is marked remote, so usable() turns it
    // away everywhere and only setForegroundWindow acts on it.
    WindowClass remoteClass;
    remoteClass.className = className;
    Window* remote = device().addWindow(std::make_unique<Window>(remoteClass, title));
    A::remote(remote) = true;
    return remote;
}

bool setForegroundWindow(Window* window)
{
    // Tests isLive rather than usable(), which would refuse the remote windows handled next.
    if (!device().isLive(window))
        return false;
    if (window->remote())
        return device().singleInstance().activateOther();
    device().backend().applicationShown(true);
    device().activate(window);
    return true;
}

bool showWindow(Window* window, int32_t command)
{
    if (!usable(window))
        return false;
    bool wasVisible = A::visible(window);
    bool show = command != SW_HIDE;
    // No change means no repaint, activation or message.
    if (show == wasVisible)
        return wasVisible;
    // Set before activation, because windowDrawTarget gives a hidden window empty bounds and a
    // handler's drawing would be lost.
    A::visible(window) = show;
    if (show) {
        invalidate(window);
        device().backend().applicationShown(false);
        device().activate(window);
    } else {
        if (A::active(window)) {
            // Cleared first, so the handler already finds the window inactive.
            A::active(window) = false;
            sendMessage(window, WM_ACTIVATE, WA_INACTIVE, 0);
        }
        device().backend().applicationHidden();
    }
    device().present();
    return wasVisible;
}

bool updateWindow(Window* window)
{
    if (!usable(window))
        return false;
    // A hidden window stays dirty, and its paint waits until it is shown.
    if (A::visible(window) && A::dirty(window))
        sendMessage(window, WM_PAINT, 0, 0);
    return true;
}

bool moveWindow(Window* window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint)
{
    if (!usable(window))
        return false;
    Rect& r = A::rect(window);
    // r refers to the stored rectangle, so the sizes are compared before it is overwritten. Moving
    // a 100 by 50 window to (10, 20) stores (10, 20, 110, 70) and sends no WM_SIZE.
    bool resized = r.width() != width || r.height() != height;
    r = Rect{x, y, x + width, y + height};
    // The class redraws on any size change (CS_HREDRAW | CS_VREDRAW).
    if (resized || repaint)
        invalidate(window);
    if (resized)
        sendMessage(window, WM_SIZE, SIZE_RESTORED, int32_t(makeLong(uint32_t(width), uint32_t(height))));
    return true;
}

bool getWindowRect(Window* window, Rect& rect)
{
    if (!usable(window))
        return false;
    rect = A::rect(window);
    return true;
}

bool getClientRect(Window* window, Rect& rect)
{
    if (!usable(window))
        return false;
    const Rect& r = A::rect(window);
    rect = Rect{0, 0, std::max(r.width(), 0), std::max(r.height(), 0)};
    return true;
}

int32_t defWindowProc(Window* window, uint32_t message, uint32_t wParam, int32_t lParam)
{
    if (!usable(window))
        return 0;
    switch (message) {
    case WM_CLOSE: destroyWindow(window); return 0;
    // The empty paint is needed: without beginPaint the window would stay dirty.
    case WM_PAINT: {
        PaintStruct ps;
        beginPaint(window, ps);
        endPaint(window, ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    default:
        // The talk and volume keys belong to the phone; there is nothing for them to do here.
        return 0;
    }
}

int32_t sendMessage(Window* window, uint32_t message, uint32_t wParam, int32_t lParam)
{
    if (!usable(window))
        return 0;
    return window->windowClass().procedure(window, message, wParam, lParam);
}

bool redrawWindow(Window* window, const Rect* rect, const void* region, uint32_t flags)
{
    if (!usable(window))
        return false;
    // Invalidating comes first, so that RDW_UPDATENOW finds the window dirty; that paint then runs
    // on the calling thread.
    if (flags & (RDW_INVALIDATE | RDW_INTERNALPAINT))
        invalidate(window);
    if (flags & RDW_UPDATENOW)
        updateWindow(window);
    return true;
}

bool getUpdateRect(Window* window, Rect* rect, bool erase)
{
    if (!usable(window) || !A::dirty(window))
        return false;
    if (rect)
        getClientRect(window, *rect);
    return true;
}

DeviceContext* beginPaint(Window* window, PaintStruct& paint)
{
    if (!usable(window))
        return nullptr;
    // Cleared before any drawing, so an invalidate made during the paint leaves another one
    // pending.
    A::dirty(window) = false;
    paint.hdc = A::paintDc(window).get();
    paint.erase = false;
    getClientRect(window, paint.paint);
    return paint.hdc;
}

bool endPaint(Window* window, const PaintStruct& paint)
{
    if (!usable(window))
        return false;
    if (A::visible(window))
        device().present();
    return true;
}

DeviceContextHandle getDC(Window* window)
{
    if (!usable(window))
        return nullptr;
    // A new context that the caller owns, unlike the one from beginPaint, which the window keeps.
    return windowDc(window);
}

int32_t getDeviceCaps(const DeviceContext* dc, int32_t index)
{
    switch (index) {
    case HORZRES: return device().displayWidth();
    case VERTRES: return device().displayHeight();
    default: return 0;
    }
}

bool shFullScreen(Window* window, uint32_t state) { return usable(window); }

Window* shFindMenuBar(Window* window) { return nullptr; }

DeviceContext::Target windowDrawTarget(const Window* window)
{
    Window* w = const_cast<Window*>(window);
    // A context can outlive its window, so liveness is checked before the pointer is followed.
    if (!device().isLive(w) || w->remote())
        return {};
    Bitmap& display = device().display();
    const Rect& r = A::rect(w);
    // A hidden window draws nowhere; a shown one only within itself and below the status bar.
    Rect bounds = A::visible(w) ? r.intersect(display.bounds())
                                      .intersect(Rect{0, device().statusBarHeight(), display.width(), display.height()})
                                : Rect{};
    // The origin stays at the window's corner even when the bounds are cut. A window at (0, 0,
    // 240, 320) under a 26 pixel status bar keeps origin (0, 0) with bounds (0, 26, 240, 320).
    return {&display, r.left, r.top, bounds};
}

} // namespace platform
