// A display of a phone's taller shape, 240 x 480 (a client area of 240 x 454
// under the 26-pixel status bar): the screens place their pictures and tap
// areas by the same rules as on 240 x 320, from the client area they get.
#include "tests/screens/ScreenCheck.h"

#include "screens/HistoryScreen.h"
#include "screens/ResultScreen.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

namespace harklet::test {
namespace {

using namespace platform;

constexpr TestAppOptions TALL{.displayWidth = 240, .displayHeight = 480, .settings = {}, .start = true};
constexpr int32_t WIDTH = 240, HEIGHT = 454;
// The soft-key bar's top: 21 pixels above the bottom; a tap is a soft key's below it.
constexpr int32_t BAR_TOP = HEIGHT - 21;

constexpr int32_t SPLASH = 110;                   // 160 x 212
constexpr int32_t BANNER = 113;                   // 640 x 40
constexpr int32_t ITEMS[] = {171, 115, 116, 117}; // 165 x 35 each, the first highlighted
constexpr int32_t LOGO = 175;                     // 103 x 23
constexpr int32_t MESSAGE = 125;                  // 165 x 100
constexpr int32_t NO_MATCH = 124;                 // 185 x 114
constexpr int32_t OK_LABEL = 166, BACK_LABEL = 161, NEW_ID_LABEL = 162;

TEST(TallDisplay, PicturesStandWhereTheRulesPutThemForTheClientArea)
{
    TestApp phone(TALL);
    ASSERT_EQ(phone.clientRect(), (Rect{0, 0, WIDTH, HEIGHT}));

    // Splash: centred, (240 - 160) / 2 and (454 - 212) / 2.
    EXPECT_TRUE(clientShows(phone, ExpectedClient(WIDTH, HEIGHT).place(SPLASH, 40, 121))) << "splash";

    // Main menu: the four items centred between the banner and the corner
    // picture, from y = 40 + (454 - 40 - 23) / 2 - 4 * 35 / 2 = 165.
    skipSplash(phone);
    ExpectedClient menu(WIDTH, HEIGHT);
    menu.place(BANNER, -200, 0).place(LOGO, WIDTH - 103, HEIGHT - 23);
    for (int32_t i = 0; i < 4; ++i)
        menu.place(ITEMS[i], 38, 165 + 35 * i);
    EXPECT_TRUE(clientShows(phone, menu)) << "main menu";

    // Message screens: the picture centred between banner and bar,
    // y = 40 + (454 - 21 - 40) / 2 - 100 / 2 = 186.
    switchScreen(SEND_FAILED_SCREEN);
    phone.runUntilIdle();
    EXPECT_TRUE(clientShows(
        phone,
        ExpectedClient(WIDTH, HEIGHT).place(BANNER, -200, 0).place(MESSAGE, 38, 186).softKeys(OK_LABEL, NO_PICTURE)))
        << "message";

    // No match: x = 120 - 92, y = 40 + (454 - 40 - 21) / 2 - 57 = 179.
    switchScreen(RESULT_SCREEN);
    static_cast<ResultScreen&>(*app.screens[RESULT_SCREEN]).setTag(nullptr);
    phone.runUntilIdle();
    EXPECT_TRUE(clientShows(phone, ExpectedClient(WIDTH, HEIGHT)
                                       .place(BANNER, -200, 0)
                                       .place(NO_MATCH, 28, 179)
                                       .softKeys(BACK_LABEL, NEW_ID_LABEL)))
        << "no match";
}

TEST(TallDisplay, TapAreasFollowTheLayout)
{
    struct Case {
        const char* what;
        ScreenId from;
        std::vector<UserInput> inputs;
        ScreenId reached;
    };
    const Case cases[] = {
        {"above the first menu item", MAIN_MENU_SCREEN, {tapAt(120, 164)}, MAIN_MENU_SCREEN},
        // On an edge shared by two items the upper one wins.
        {"second menu item, 165 + 35 to 165 + 70", MAIN_MENU_SCREEN, {tapAt(120, 201)}, HISTORY_SCREEN},
        {"edge of the first and second items", MAIN_MENU_SCREEN, {tapAt(120, 200)}, LISTENING_SCREEN},
        {"third menu item", MAIN_MENU_SCREEN, {tapAt(120, 269)}, HELP_SCREEN},
        {"left half of the bar on a message screen", SEND_FAILED_SCREEN, {tapAt(10, BAR_TOP + 1)}, MAIN_MENU_SCREEN},
        {"just above the bar on a message screen", SEND_FAILED_SCREEN, {tapAt(10, BAR_TOP)}, SEND_FAILED_SCREEN},
        // With no tags the options box is the one "New ID!" item, 20 high above the bar.
        {"New ID! in the history's options", HISTORY_SCREEN, {key(VK_F2), tapAt(190, BAR_TOP - 10)}, LISTENING_SCREEN},
        {"above the history's options", HISTORY_SCREEN, {key(VK_F2), tapAt(190, BAR_TOP - 21)}, HISTORY_SCREEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestApp phone(TALL);
        skipSplash(phone);
        switchScreen(c.from);
        phone.runUntilIdle();
        give(phone, c.inputs);
        EXPECT_EQ(app.currentScreen, c.reached);
    }
    TestApp phone(TALL);
    skipSplash(phone);
    switchScreen(HISTORY_SCREEN);
    phone.runUntilIdle();
    // (454 - 40 - 21) / (16 + 1) rows, of which at most 10 are ever filled.
    EXPECT_EQ(static_cast<HistoryScreen&>(*app.screens[HISTORY_SCREEN]).rowsThatFit(), 23);
}

} // namespace
} // namespace harklet::test
