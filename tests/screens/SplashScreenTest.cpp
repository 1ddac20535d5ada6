// The start-up picture: where it sits, when it hands over to the main menu,
// and which input cuts it short.
#include "tests/screens/ScreenCheck.h"

#include "platform/device/Device.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

namespace harklet::test {
namespace {

using namespace platform;

constexpr int32_t SPLASH_PICTURE = 110;
constexpr uint32_t SPLASH_TIMER = 1;
// Taps are given in display pixels here; the client area starts under the status bar.
constexpr int32_t STATUS_BAR = 26;

TEST(SplashScreen, HandsOverAfterExactlyThreeSeconds)
{
    TestApp phone;
    ASSERT_EQ(app.currentScreen, SPLASH_SCREEN);
    phone.advance(2999);
    EXPECT_EQ(app.currentScreen, SPLASH_SCREEN);
    phone.advance(1);
    EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
    EXPECT_EQ(app.historyTop, -1) << "nothing leads back to the splash";
    EXPECT_FALSE(phone.device().timerRunning(phone.window(), SPLASH_TIMER));
}

// The picture centred on white, on the upright display and after it turned
// during the splash (the next paint centres it in the new client area).
TEST(SplashScreen, PictureIsCentredOnWhite)
{
    struct Case {
        bool turned;
        int32_t clientWidth, clientHeight, x, y;
    };
    for (Case c : {Case{false, 240, 294, 40, 41}, Case{true, 320, 214, 80, 1}}) {
        SCOPED_TRACE(c.turned ? "turned" : "upright");
        TestApp phone;
        if (c.turned) {
            phone.backend().inject(InputEvent{InputEvent::Kind::ROTATE});
            phone.runUntilIdle();
        }
        ASSERT_EQ(phone.clientRect(), (Rect{0, 0, c.clientWidth, c.clientHeight}));
        ExpectedClient expected(c.clientWidth, c.clientHeight);
        expected.place(SPLASH_PICTURE, c.x, c.y);
        EXPECT_TRUE(clientShows(phone, expected));
        EXPECT_EQ(app.currentScreen, SPLASH_SCREEN);
    }
}

// A key, or a tap on either half of the soft-key band, leaves at once; the
// timer stops with the splash, so no later tick arrives. A tap above the band
// does nothing.
TEST(SplashScreen, InputCutsItShort)
{
    struct Case {
        const char* name;
        InputEvent input;
        bool leaves;
    };
    const Case cases[] = {
        {"action key", {InputEvent::Kind::KEY_UP, VK_RETURN}, true},
        {"letter key", {InputEvent::Kind::KEY_UP, 'A'}, true},
        {"back key", {InputEvent::Kind::KEY_UP, VK_ESCAPE}, true},
        {"tap on the left of the band", {InputEvent::Kind::TAP, 0, 10, STATUS_BAR + 293}, true},
        {"tap on the right of the band", {InputEvent::Kind::TAP, 0, 200, STATUS_BAR + 274}, true},
        {"tap just above the band", {InputEvent::Kind::TAP, 0, 10, STATUS_BAR + 273}, false},
        {"tap in the middle", {InputEvent::Kind::TAP, 0, 120, STATUS_BAR + 147}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone;
        phone.advance(1000);
        phone.backend().inject(c.input);
        phone.runUntilIdle();
        if (c.leaves) {
            EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
            EXPECT_FALSE(phone.device().timerRunning(phone.window(), SPLASH_TIMER));
        } else {
            EXPECT_EQ(app.currentScreen, SPLASH_SCREEN);
            phone.advance(1999);
            EXPECT_EQ(app.currentScreen, SPLASH_SCREEN) << "the time counts from the splash, not from the tap";
            phone.advance(1);
            EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        }
    }
}

} // namespace
} // namespace harklet::test
