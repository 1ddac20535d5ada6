// The two failure screens: one look for both, and only the left soft key
// leaves, always to the main menu.
#include "tests/screens/ScreenCheck.h"

#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <vector>

namespace harklet::test {
namespace {

using namespace platform;

constexpr int32_t BANNER = 113;
constexpr int32_t MESSAGE_PICTURE = 125;
constexpr int32_t OK_LABEL = 166;

// A display 346 high leaves a client of 240 x 320 under the status bar.
constexpr TestAppOptions CLIENT_240_BY_320{.displayWidth = 240, .displayHeight = 346, .settings = {}, .start = true};

TEST(MessageScreen, BothScreensShowTheBannerPictureAndOk)
{
    TestApp phone(CLIENT_240_BY_320);
    skipSplash(phone);
    ASSERT_EQ(phone.clientRect(), (Rect{0, 0, 240, 320}));
    ExpectedClient expected(240, 320);
    expected.place(BANNER, -200, 0).place(MESSAGE_PICTURE, 38, 119).softKeys(OK_LABEL, NO_PICTURE);
    for (ScreenId id : {SEND_FAILED_SCREEN, RECORD_FAILED_SCREEN}) {
        SCOPED_TRACE(id);
        switchScreen(id);
        phone.runUntilIdle();
        EXPECT_TRUE(clientShows(phone, expected));
    }
    EXPECT_NE(app.screens[SEND_FAILED_SCREEN], nullptr);
    EXPECT_NE(app.screens[RECORD_FAILED_SCREEN], nullptr);
    EXPECT_NE(app.screens[SEND_FAILED_SCREEN], app.screens[RECORD_FAILED_SCREEN]) << "two objects";
}

// Whatever came before, and whatever the history holds, "OK!" leads to the
// menu and leaves the history as it was; every other key or tap is ignored.
TEST(MessageScreen, OnlyTheLeftSoftKeyLeaves)
{
    struct Case {
        const char* name;
        std::vector<UserInput> inputs;
        bool leaves;
    };
    const Case cases[] = {
        {"left soft key", {key(VK_F1)}, true},
        {"tap on the left half of the band", {tapAt(119, 319)}, true},
        {"back key", {key(VK_ESCAPE)}, false},
        {"right soft key", {key(VK_F2)}, false},
        {"tap on the right half of the band", {tapAt(120, 300)}, false},
        {"action and arrow keys", {key(VK_RETURN), key(VK_LEFT), key(VK_UP), key(VK_DOWN), key(VK_RIGHT)}, false},
        {"tap on the picture", {tapAt(100, 150)}, false},
        {"tap just above the band", {tapAt(10, 299)}, false},
    };
    for (ScreenId id : {SEND_FAILED_SCREEN, RECORD_FAILED_SCREEN})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "screen " << id << ", " << c.name);
            TestApp phone(CLIENT_240_BY_320);
            skipSplash(phone);
            give(phone, {key(VK_DOWN), key(VK_DOWN), key(VK_RETURN)}); // the help, with the menu on the history
            switchScreen(id);
            phone.runUntilIdle();
            give(phone, c.inputs);
            EXPECT_EQ(app.currentScreen, c.leaves ? MAIN_MENU_SCREEN : id);
            ASSERT_EQ(app.historyTop, 0);
            EXPECT_EQ(app.history[0], MAIN_MENU_SCREEN);
        }
}

} // namespace
} // namespace harklet::test
