// The screen framework: the base class of every screen, the screen table's
// switching, the history stack of where "back" leads, and the tap hit test.
#pragma once

#include "platform/window/Window.h"
#include "ui/App.h"

#include <memory>

namespace harklet {

// Screen ids, indexes of the screen table.
constexpr ScreenId SPLASH_SCREEN = 1;
constexpr ScreenId MAIN_MENU_SCREEN = 3;
constexpr ScreenId LISTENING_SCREEN = 4;
constexpr ScreenId SENDING_SCREEN = 5;
constexpr ScreenId RESULT_SCREEN = 6;
constexpr ScreenId SMS_SCREEN = 7;
constexpr ScreenId HISTORY_SCREEN = 8;
constexpr ScreenId HELP_SCREEN = 9;
constexpr ScreenId SEND_FAILED_SCREEN = 10;
constexpr ScreenId RECORD_FAILED_SCREEN = 11;

class Screen {
public:
    Screen(platform::Instance instance, platform::Window* window);
    virtual ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    virtual void paint(platform::PaintStruct& ps, const platform::Rect& rc);
    // The result of WM_KEYUP.
    virtual int32_t onKey(uint32_t key, int32_t keyData);
    // The result of WM_LBUTTONUP: 1 when the soft-key band took the tap.
    virtual int32_t onTap(uint32_t flags, uint32_t position);
    // A tap in the bottom band is the left soft key on the left half, the right
    // one on the right half.
    virtual bool onSoftKeyTap(uint32_t flags, uint32_t position);
    virtual void onTimer(uint32_t id, int32_t param);
    virtual void onUserMessage();
    virtual void onShow();
    virtual void onHide();
    // Fill with white.
    virtual void eraseRect(platform::DeviceContext& dc, const platform::Rect& rect);
    virtual void erasePaintRect(platform::PaintStruct& ps, const platform::Rect& rect);

protected:
    platform::Instance instance;
    platform::Window* window;
};

// Makes a new object of the screen class that the screen table gives for the
// id (none for the ids without a class). The table names every screen class,
// so it lives above them (app/ScreenTable.h) and is given here at start-up.
using ScreenFactory = std::unique_ptr<Screen> (*)(ScreenId id, platform::Instance instance, platform::Window* window);
void setScreenFactory(ScreenFactory factory);

// The current screen object, or none.
Screen* currentScreenObject();
// Makes screen id current, creating it on first use; 12 or more leaves no screen current.
void switchScreen(ScreenId id);
void pushHistory(ScreenId id);
// The top id of the history stack, or 12 when it is empty.
ScreenId popHistory();
// True when the point lies in the rectangle, all four edges included.
bool pointInRect(int32_t x, int32_t y, const platform::Rect& r);

} // namespace harklet
