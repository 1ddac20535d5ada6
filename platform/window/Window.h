// The window service: one top-level window class and its windows, their
// geometry and visibility, painting, and the single-instance look-up. Windows
// draw into the emulated display below its status bar.
#pragma once

#include "platform/base/Geometry.h"
#include "platform/device/Messages.h"
#include "platform/device/WindowRecord.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/resources/Resources.h"

#include <memory>
#include <string>

namespace platform {

// Class styles.
constexpr uint32_t CS_VREDRAW = 0x0001;
constexpr uint32_t CS_HREDRAW = 0x0002;
// Window styles.
constexpr uint32_t WS_VISIBLE = 0x10000000;
constexpr int32_t CW_USEDEFAULT = int32_t(0x80000000);

// ShowWindow commands.
constexpr int32_t SW_HIDE = 0;
constexpr int32_t SW_SHOWNORMAL = 1;
constexpr int32_t SW_SHOW = 5;

// RedrawWindow flags.
constexpr uint32_t RDW_INVALIDATE = 0x0001;
constexpr uint32_t RDW_INTERNALPAINT = 0x0002;
constexpr uint32_t RDW_UPDATENOW = 0x0100;

// GetDeviceCaps indices.
constexpr int32_t HORZRES = 8;
constexpr int32_t VERTRES = 10;

struct PaintStruct {
    DeviceContext* hdc = nullptr;
    bool erase = false;
    Rect paint;
};

// RegisterClassW: false when the class exists already or has no procedure.
bool registerClass(const WindowClass& windowClass);
// CreateWindowExW of a top-level window; CW_USEDEFAULT places it below the
// status bar, as large as the rest of the display. WM_CREATE is delivered before
// it returns. None when the class is unknown, or when another process already
// runs a window of that class for this device's data folder.
Window* createWindowEx(uint32_t exStyle, const std::u16string& className, const std::u16string& title, uint32_t style,
                       int32_t x, int32_t y, int32_t width, int32_t height, Window* parent, void* menu,
                       Instance instance, void* param);
// DestroyWindow: WM_DESTROY is delivered before it returns.
bool destroyWindow(Window* window);
// FindWindowW: a top-level window with this class and title, in this process or
// in another instance of the program that uses the same data folder.
Window* findWindow(const std::u16string& className, const std::u16string& title);
// SetForegroundWindow: brings the window to the front and activates it.
bool setForegroundWindow(Window* window);
// ShowWindow: returns whether the window was visible before.
bool showWindow(Window* window, int32_t command);
// UpdateWindow: delivers a pending paint at once.
bool updateWindow(Window* window);
// MoveWindow: WM_SIZE is delivered when the size changed.
bool moveWindow(Window* window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);
bool getWindowRect(Window* window, Rect& rect);
bool getClientRect(Window* window, Rect& rect);
// DefWindowProcW.
int32_t defWindowProc(Window* window, uint32_t message, uint32_t wParam, int32_t lParam);
// Calls the window procedure at once (as SendMessageW).
int32_t sendMessage(Window* window, uint32_t message, uint32_t wParam, int32_t lParam);

// RedrawWindow of the whole window; callable from any thread.
bool redrawWindow(Window* window, const Rect* rect, const void* region, uint32_t flags);
// GetUpdateRect without a rectangle: whether a paint is pending.
bool getUpdateRect(Window* window, Rect* rect, bool erase);
// BeginPaint and EndPaint; BeginPaint validates the window.
DeviceContext* beginPaint(Window* window, PaintStruct& paint);
bool endPaint(Window* window, const PaintStruct& paint);
// GetDC: a device context that draws into the window; ReleaseDC is its destruction.
DeviceContextHandle getDC(Window* window);
// GetDeviceCaps of the display.
int32_t getDeviceCaps(const DeviceContext* dc, int32_t index);

// SHFullScreen with SHFS_HIDESIPBUTTON: there is no input panel here, so
// nothing is hidden.
constexpr uint32_t SHFS_HIDESIPBUTTON = 0x0008;
bool shFullScreen(Window* window, uint32_t state);
// SHFindMenuBar: windows here have no menu bar.
Window* shFindMenuBar(Window* window);

// Where a window's device context draws (used by DeviceContext).
DeviceContext::Target windowDrawTarget(const Window* window);

} // namespace platform
