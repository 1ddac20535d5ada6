// A window as the device keeps it: its class, title, place and state. The
// window service (platform/window) makes and changes them through
// WindowAccess; the device routes input to them, picks the one to paint and
// names the front one in the status bar.
#pragma once

#include "platform/base/Geometry.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/resources/Resources.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class Window;

using WindowProc = int32_t (*)(Window* window, uint32_t message, uint32_t wParam, int32_t lParam);

struct WindowClass {
    uint32_t style = 0;
    WindowProc procedure = nullptr;
    Instance instance = nullptr;
    int32_t icon = 0; // icon resource id, 0 for none
    Color background = rgb(255, 255, 255);
    std::u16string className;
};

class Window {
public:
    Window(const WindowClass& windowClass, std::u16string title) : class_(windowClass), title_(std::move(title)) {}

    const std::u16string& title() const { return title_; }
    const WindowClass& windowClass() const { return class_; }
    bool visible() const { return visible_; }
    bool alive() const { return alive_; }
    // Set for a window of another process (the running instance found by findWindow).
    bool remote() const { return remote_; }

private:
    friend struct WindowAccess;
    WindowClass class_;
    std::u16string title_;
    Rect rect_;
    bool visible_ = false;
    bool active_ = false;
    // Set from any thread (a redraw request), cleared by painting.
    std::atomic<bool> dirty_{false};
    bool alive_ = true;
    bool remote_ = false;
    std::unique_ptr<DeviceContext> paintDc_;
};

// The window's state, for the window service and the device.
struct WindowAccess {
    static Rect& rect(Window* w) { return w->rect_; }
    static bool& visible(Window* w) { return w->visible_; }
    static bool& active(Window* w) { return w->active_; }
    static std::atomic<bool>& dirty(Window* w) { return w->dirty_; }
    static bool& alive(Window* w) { return w->alive_; }
    static bool& remote(Window* w) { return w->remote_; }
    static std::unique_ptr<DeviceContext>& paintDc(Window* w) { return w->paintDc_; }
};

} // namespace platform
