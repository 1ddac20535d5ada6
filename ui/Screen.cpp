/*
 * Routes control between screens through shared state in app: a table of screen objects, the
 * current id and a stack of earlier ids. switchScreen hides the old screen, creates the new one if
 * its slot is empty, and shows it. The base class supplies do-nothing handlers, apart from white
 * erasing and turning soft-key taps into F1 or F2 key calls.
 */
#include "ui/Screen.h"

#include "ui/SoftKeyBar.h"

namespace harklet {

using namespace platform;

Screen::Screen(Instance instance, Window* window) : instance(instance), window(window) {}
Screen::~Screen() = default;

void Screen::paint(PaintStruct& ps, const Rect& rc) {}
int32_t Screen::onKey(uint32_t key, int32_t keyData) { return 0; }
int32_t Screen::onTap(uint32_t flags, uint32_t position) { return onSoftKeyTap(flags, position) ? 1 : 0; }

bool Screen::onSoftKeyTap(uint32_t flags, uint32_t position)
{
    if (!app.softKeyBar)
        return false;
    Rect cr;
    getClientRect(app.mainWindow, cr);
    int32_t x = int32_t(loWord(position));
    int32_t y = int32_t(hiWord(position));
    // With a client bottom of 320 and a bar height of 21, taps from y = 300 down count as soft
    // keys.
    if (y > cr.bottom - app.softKeyBar->height()) {
        if (x < cr.right / 2)
            onKey(VK_F1, 0);
        else
            onKey(VK_F2, 0);
        return true;
    }
    return false;
}

void Screen::onTimer(uint32_t id, int32_t param) {}
void Screen::onUserMessage() {}
void Screen::onShow() {}
void Screen::onHide() {}

void Screen::eraseRect(DeviceContext& dc, const Rect& rect) { dc.fillRect(rect, createSolidBrush(rgb(255, 255, 255))); }

void Screen::erasePaintRect(PaintStruct& ps, const Rect& rect)
{
    if (ps.hdc)
        eraseRect(*ps.hdc, rect);
}

Screen* currentScreenObject()
{
    if (app.currentScreen < 0 || app.currentScreen >= SCREEN_COUNT)
        return nullptr;
    return app.screens[size_t(app.currentScreen)].get();
}

namespace {

ScreenFactory screenFactory = nullptr;

} // namespace

void setScreenFactory(ScreenFactory factory) { screenFactory = factory; }

void switchScreen(ScreenId id)
{
    if (id < 0 || id == app.currentScreen)
        return;
    if (Screen* current = currentScreenObject())
        current->onHide();
    if (id < SCREEN_COUNT) {
        auto& entry = app.screens[size_t(id)];
        // A created object stays in its slot, so later visits reuse it with its state.
        if (!entry && screenFactory)
            entry = screenFactory(id, app.instance, app.mainWindow);
        // Set before onShow, so code run from there already finds the new screen current. An id
        // without an object becomes current too.
        app.currentScreen = id;
        if (entry)
            entry->onShow();
        redrawWindow(app.mainWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    } else {
        app.currentScreen = NO_SCREEN;
    }
}

void pushHistory(ScreenId id)
{
    // A full stack drops the new id and keeps the older ones.
    if (app.historyTop + 1 >= HISTORY_SIZE)
        return;
    // Repeats in a row are stored once: pushing 3, 3, 8 leaves 3, 8.
    if (app.historyTop >= 0 && app.history[size_t(app.historyTop)] == id)
        return;
    app.historyTop += 1;
    app.history[size_t(app.historyTop)] = id;
}

ScreenId popHistory()
{
    if (app.historyTop < 0)
        return NO_SCREEN;
    return app.history[size_t(app.historyTop--)];
}

bool pointInRect(int32_t x, int32_t y, const Rect& r)
{
    return r.left <= x && x <= r.right && r.top <= y && y <= r.bottom;
}

} // namespace harklet
