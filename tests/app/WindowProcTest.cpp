// The main window's dispatch: every message it acts on and its result, with
// and without a current screen.
#include "app/WindowProc.h"
#include "tests/app/RecordingScreen.h"
#include "tests/support/TestApp.h"
#include "ui/App.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

using namespace platform;

namespace harklet::test {
namespace {

// Sends messages to windowProc and checks two things: the value it returns and the calls that
// reached the RecordingScreen installed as current. Most messages are passed in directly; painting
// and rotation also go through runUntilIdle, which lets the program deliver them itself. Each test
// constructs a TestApp before it touches the global app, whose window and screen size it then
// reads back.
TEST(WindowProc, ResultsAndActionsWithACurrentScreen)
{
    TestApp t;
    RecordingScreen* screen = installRecordingScreen(0);
    Window* w = app.mainWindow;
    struct Case {
        uint32_t message;
        uint32_t wParam;
        int32_t result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {WM_CREATE, 0, 0, {}},
        {WM_KEYUP, VK_RETURN, 7, {"onKey"}},
        {WM_KEYUP, VK_F1, 7, {"onKey"}},
        {WM_KEYUP, VK_ESCAPE, 7, {"onKey"}},
        {WM_KEYUP, VK_F3, 0, {}}, // the phone's own keys: default processing
        {WM_KEYUP, VK_VOLUME_DOWN, 0, {}},
        {WM_KEYUP, VK_VOLUME_UP, 0, {}},
        {WM_KEYDOWN, VK_RETURN, 1, {}}, // keys act on release only
        {WM_CHAR, 'a', 1, {}},
        {WM_CLOSE, 0, 1, {}}, // the window stays
        {WM_ERASEBKGND, 0, 1, {}},
        {WM_TIMER, 42, 0, {"onTimer 42"}},
        {WM_USER, 0, 0, {"onUserMessage"}},
        {WM_SETTINGCHANGE, 0x1234, 0, {}},
        {MM_WIM_DATA, 0, 0, {}},
        {WM_COMMAND, 0, 0, {}},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so an empty expected list proves that this message never reached
        // the screen.
        screen->calls.clear();
        EXPECT_EQ(windowProc(w, c.message, c.wParam, 0), c.result) << "message " << c.message << " " << c.wParam;
        EXPECT_EQ(screen->calls, c.calls) << "message " << c.message << " " << c.wParam;
    }
    // The table has sent WM_CLOSE by now, so these checks show that the window survived it.
    // MM_WIM_DATA returned 0 and called nothing on the screen, which leaves the log line as its
    // only trace.
    EXPECT_TRUE(w->alive());
    EXPECT_EQ(app.mainWindow, w);
    EXPECT_NE(t.log().find("Harklet: got MM_WIM_DATA message\r\n"), std::string::npos);
}

TEST(WindowProc, ResultsWithNoCurrentScreen)
{
    TestApp t;
    switchScreen(NO_SCREEN);
    Window* w = app.mainWindow;
    EXPECT_EQ(windowProc(w, WM_KEYUP, VK_RETURN, 0), 1);
    EXPECT_EQ(windowProc(w, WM_LBUTTONUP, 0, int32_t(makeLong(10, 10))), 1);
    EXPECT_EQ(windowProc(w, WM_TIMER, 1, 0), 0);
    EXPECT_EQ(windowProc(w, WM_USER, 0, 0), 0);
    EXPECT_EQ(windowProc(w, MM_WIM_DATA, 0, 0), 0);
}

TEST(WindowProc, PaintGoesToTheScreenOnlyWhenThereIsSomethingToPaint)
{
    TestApp t;
    RecordingScreen* screen = installRecordingScreen(0);
    // Start-up paints must be drained first, or the direct WM_PAINT below would still find an
    // update region.
    t.runUntilIdle();
    screen->calls.clear();
    EXPECT_EQ(windowProc(app.mainWindow, WM_PAINT, 0, 0), 0);
    EXPECT_TRUE(screen->calls.empty()) << "no update region: nothing painted";
    redrawWindow(app.mainWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    t.runUntilIdle();
    EXPECT_EQ(screen->calls, std::vector<std::string>{"paint"});
}

TEST(WindowProc, TheWindowFollowsTheTurnedDisplay)
{
    TestApp t;
    RecordingScreen* screen = installRecordingScreen(0);
    t.backend().inject(InputEvent{InputEvent::Kind::ROTATE});
    t.runUntilIdle();
    EXPECT_EQ(app.screenWidth, 320);
    EXPECT_EQ(app.screenHeight, 240);
    // The client area is 26 pixels shorter than the turned display: 240 - 26 = 214.
    EXPECT_EQ(t.clientRect(), (Rect{0, 0, 320, 214}));
    EXPECT_EQ(screen->calls.back(), "paint") << "the next paint uses the new client rectangle";
}

TEST(WindowProc, ActivationShowsTheWindowAgain)
{
    TestApp t;
    // Hidden first, so that only an activation can make the window visible again.
    showWindow(app.mainWindow, SW_HIDE);
    EXPECT_EQ(windowProc(app.mainWindow, WM_ACTIVATE, WA_INACTIVE, 0), 0);
    EXPECT_FALSE(app.mainWindow->visible());
    EXPECT_EQ(windowProc(app.mainWindow, WM_ACTIVATE, WA_CLICKACTIVE, 0), 0);
    EXPECT_TRUE(app.mainWindow->visible());
}

} // namespace
} // namespace harklet::test
