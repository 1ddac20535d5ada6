// The main menu: its layout, the highlight, the items carried out by keys and
// by taps (edges included), hiding with the back key and coming back on a
// second start, and the exit.
#include "tests/screens/ScreenCheck.h"

#include "app/Application.h"
#include "resources/EmbeddedResources.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <vector>

namespace harklet::test {
namespace {

using namespace platform;

constexpr int32_t BANNER = 113;
constexpr int32_t ITEMS[] = {114, 115, 116, 117};
constexpr int32_t SELECTED_ITEMS[] = {171, 172, 173, 174};
constexpr int32_t LOGO = 175;
constexpr int32_t ITEM_X = 38;
constexpr int32_t ITEM_TOPS[] = {85, 120, 155, 190};
// The items' column and rows on a 240 x 294 client.
constexpr Rect ITEM_AREA{ITEM_X, 85, ITEM_X + 165, 225};

ExpectedClient menuWithHighlight(int32_t selected)
{
    ExpectedClient expected(240, 294);
    expected.place(BANNER, -200, 0).place(LOGO, 137, 271);
    for (int32_t i = 0; i < 4; ++i)
        expected.place(i == selected ? SELECTED_ITEMS[i] : ITEMS[i], ITEM_X, ITEM_TOPS[i]);
    return expected;
}

TEST(MainMenuScreen, LayoutOnTheUprightDisplay)
{
    TestApp phone;
    skipSplash(phone);
    ASSERT_EQ(phone.clientRect(), (Rect{0, 0, 240, 294}));
    EXPECT_TRUE(clientShows(phone, menuWithHighlight(0))) << "the first visit highlights \"ID song!\"";
}

TEST(MainMenuScreen, KeysMoveTheHighlightAndWrap)
{
    struct Case {
        std::vector<uint32_t> keys;
        int32_t highlighted;
    };
    const Case cases[] = {
        {{VK_UP}, 3},
        {{VK_UP, VK_DOWN}, 0},
        {{VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN}, 0},
        {{VK_DOWN, VK_DOWN}, 2},
        // Neither the soft keys nor left, digits or erasing do anything here.
        {{VK_DOWN, VK_LEFT, VK_F1, VK_F2, VK_BACK, '5', VK_F3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        TestApp phone;
        skipSplash(phone);
        for (uint32_t key : c.keys)
            phone.pressKey(key);
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        EXPECT_TRUE(clientShows(phone, menuWithHighlight(c.highlighted), ITEM_AREA));
    }
}

// The action key, the right key and taps carry an item out; a tapped item is
// highlighted for 100 ms first. Screens 4 and 8 may not have objects yet: the
// switch makes their ids current all the same.
TEST(MainMenuScreen, ItemsAreCarriedOutByKeysAndTaps)
{
    constexpr ScreenId EXITED = -1;
    struct Case {
        const char* name;
        std::vector<UserInput> inputs;
        ScreenId outcome; // the current screen afterwards, or EXITED
        int64_t pause = 0;
    };
    const Case cases[] = {
        {"action key on ID song!", {key(VK_RETURN)}, LISTENING_SCREEN},
        {"action key on manage IDs", {key(VK_DOWN), key(VK_RETURN)}, HISTORY_SCREEN},
        {"right key on help me out", {key(VK_DOWN), key(VK_DOWN), key(VK_RIGHT)}, HELP_SCREEN},
        {"action key on exit", {key(VK_UP), key(VK_RETURN)}, EXITED},
        {"tap on the edge shared by items 0 and 1", {tapAt(100, 120)}, LISTENING_SCREEN, 100},
        {"tap on item 0's top-left corner", {tapAt(38, 85)}, LISTENING_SCREEN, 100},
        {"tap on the right edge shared by items 1 and 2", {tapAt(203, 155)}, HISTORY_SCREEN, 100},
        {"tap on help me out", {tapAt(120, 170)}, HELP_SCREEN, 100},
        {"tap on exit's bottom edge", {tapAt(120, 225)}, EXITED},
        {"tap left of the items", {tapAt(37, 100)}, MAIN_MENU_SCREEN},
        {"tap right of the items", {tapAt(204, 100)}, MAIN_MENU_SCREEN},
        {"tap above the items", {tapAt(100, 84)}, MAIN_MENU_SCREEN},
        {"tap below the items", {tapAt(100, 226)}, MAIN_MENU_SCREEN},
        {"tap on the corner picture above the band", {tapAt(150, 272)}, MAIN_MENU_SCREEN},
        {"tap in the band, left half", {tapAt(100, 280)}, MAIN_MENU_SCREEN},
        {"tap on the corner picture in the band", {tapAt(200, 280)}, MAIN_MENU_SCREEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone;
        skipSplash(phone);
        int64_t before = phone.backend().now();
        give(phone, c.inputs);
        if (c.outcome == EXITED) {
            EXPECT_TRUE(phone.session().quitReceived());
            EXPECT_EQ(phone.session().exitCode(), 0);
            EXPECT_EQ(app.mainWindow, nullptr);
            for (const auto& screen : app.screens)
                EXPECT_EQ(screen, nullptr);
            continue;
        }
        EXPECT_FALSE(phone.session().quitReceived());
        EXPECT_EQ(app.currentScreen, c.outcome);
        EXPECT_EQ(phone.backend().now() - before, c.pause);
        if (c.outcome == MAIN_MENU_SCREEN) {
            EXPECT_EQ(app.historyTop, -1);
            EXPECT_TRUE(clientShows(phone, menuWithHighlight(0), ITEM_AREA));
        } else {
            ASSERT_EQ(app.historyTop, 0);
            EXPECT_EQ(app.history[0], MAIN_MENU_SCREEN) << "the menu pushes itself after the switch";
        }
    }
}

// The menu's first paint waits behind input that is already queued: a tap
// then must not hit an item (not even at the origin).
TEST(MainMenuScreen, NoTapHitsAnItemBeforeTheFirstPaint)
{
    TestApp phone;
    phone.backend().inject(InputEvent{InputEvent::Kind::KEY_UP, VK_RETURN});
    phone.backend().inject(InputEvent{InputEvent::Kind::TAP, 0, 0, 26}); // the client's origin, under the status bar
    phone.runUntilIdle();
    EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
    EXPECT_EQ(app.historyTop, -1);
}

// The back key sends the program to the background with the menu current;
// starting the program again (in this process: what a second process's start
// and its notice to this one do) brings it back with the same highlight.
TEST(MainMenuScreen, BackKeyHidesAndTheNextStartShowsTheSameMenu)
{
    for (bool notice : {false, true}) {
        SCOPED_TRACE(notice ? "notice from a second process" : "second start");
        TestApp phone;
        skipSplash(phone);
        phone.pressKey(VK_DOWN);
        phone.pressKey(VK_DOWN);
        phone.pressKey(VK_ESCAPE);
        EXPECT_FALSE(phone.window()->visible());
        EXPECT_FALSE(phone.backend().applicationShownOnDesktop());
        EXPECT_FALSE(phone.session().quitReceived()) << "hiding does not end the run";
        phone.pressKey(VK_UP); // no window in front: nobody hears it

        if (notice) {
            phone.backend().inject(InputEvent{InputEvent::Kind::ACTIVATE});
            phone.runUntilIdle();
        } else {
            EXPECT_FALSE(startApplication(&resources::embedded(), SW_SHOW));
            phone.runUntilIdle();
        }
        EXPECT_TRUE(phone.window()->visible());
        EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
        EXPECT_TRUE(clientShows(phone, menuWithHighlight(2)));
    }
}

} // namespace
} // namespace harklet::test
