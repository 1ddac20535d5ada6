// Switching screens, the history stack, the soft-key band and the hit test.
#include "tests/app/RecordingScreen.h"
#include "tests/support/TestApp.h"
#include "ui/App.h"
#include "ui/Screen.h"
#include "ui/SoftKeyBar.h"

#include <gtest/gtest.h>

using namespace platform;

namespace harklet::test {
namespace {

TEST(SwitchScreen, SameIdDoesNothingAndAFirstSwitchHidesNothing)
{
    TestApp t;
    RecordingScreen* screen = installRecordingScreen(0);
    // The installing switch leaves a paint waiting. It is run and cleared here, so that whatever
    // is recorded later comes from the second switch.
    t.runUntilIdle();
    screen->calls.clear();
    switchScreen(0);
    t.runUntilIdle();
    EXPECT_TRUE(screen->calls.empty()) << "no onHide, no onShow, no redraw";

    switchScreen(NO_SCREEN);
    // onHide is called within switchScreen itself, so no messages need to run before this check.
    EXPECT_EQ(screen->calls, std::vector<std::string>{"onHide"});
    screen->calls.clear();
    switchScreen(0);
    t.runUntilIdle();
    EXPECT_EQ(screen->calls, (std::vector<std::string>{"onShow", "paint"})) << "the same object, kept";
    EXPECT_EQ(app.screens[0].get(), screen);

    // An id of -1 is ignored: the current screen stays and is not hidden.
    switchScreen(-1);
    EXPECT_EQ(app.currentScreen, 0);
    switchScreen(NO_SCREEN);
    t.runUntilIdle();
    // Being the last entry after the messages have run, onHide shows that no paint followed it.
    EXPECT_EQ(screen->calls.back(), "onHide") << "no screen: the window keeps its picture, no paint";
}

TEST(SwitchScreen, AnIdWithoutAClassBecomesCurrentWithAnEmptyEntry)
{
    TestApp t;
    switchScreen(2);
    EXPECT_EQ(app.currentScreen, 2);
    EXPECT_FALSE(app.screens[2]);
    EXPECT_EQ(currentScreenObject(), nullptr);
}

TEST(History, PushesPopsAndLimits)
{
    TestApp t;
    EXPECT_EQ(popHistory(), NO_SCREEN);
    pushHistory(3);
    pushHistory(3);
    // historyTop is the index of the newest entry: 0 with one id stacked, -1 with none.
    EXPECT_EQ(app.historyTop, 0) << "the same id is not stacked twice in a row";
    EXPECT_EQ(popHistory(), 3);
    EXPECT_EQ(popHistory(), NO_SCREEN);
    EXPECT_EQ(app.historyTop, -1);

    // The ids alternate because a repeated id would not be stacked. The eleventh push is a 6 on
    // top of an 8, so it is the full stack that turns it away, not the rule on repeats.
    for (int i = 0; i < 11; ++i)
        pushHistory(i % 2 ? 8 : 6);
    EXPECT_EQ(app.historyTop, 9) << "the eleventh is dropped";
    // The first id back is 8, pushed when i was 9. Had the oldest entry made room for the
    // eleventh, it would be 6.
    for (int i = 9; i >= 0; --i)
        EXPECT_EQ(popHistory(), i % 2 ? 8 : 6);
    EXPECT_EQ(popHistory(), NO_SCREEN);
}

TEST(PointInRect, AllFourEdgesAreInside)
{
    // The right and bottom edges belong to the area, unlike in the usual Win32 test: x = 203 is
    // inside and 204 is the first outside.
    Rect r{38, 85, 203, 120};
    EXPECT_TRUE(pointInRect(38, 85, r));
    EXPECT_TRUE(pointInRect(203, 120, r));
    EXPECT_FALSE(pointInRect(204, 100, r));
    EXPECT_FALSE(pointInRect(100, 121, r));
    EXPECT_FALSE(pointInRect(37, 100, r));
    EXPECT_FALSE(pointInRect(100, 84, r));
}

// A display of 240 x 294 leaves a client area of 240 x 268.
TestAppOptions client240x268() { return TestAppOptions{.displayWidth = 240, .displayHeight = 294}; }

TEST(SoftKeys, TheBandSplitsAtHalfTheWidth)
{
    TestApp t(client240x268());
    ASSERT_EQ(t.clientRect(), (Rect{0, 0, 240, 268}));
    RecordingScreen* screen = installRecordingScreen(0);
    struct Case {
        int32_t x, y;
        int32_t result;
        std::vector<uint32_t> keys;
    };
    // The band for taps is the lowest 20 rows, 268 - 20 = 248, so y = 247 is not taken although
    // the bar is painted from there. Half of 240 is 120: x = 119 gives the left key and 120 the
    // right one.
    const Case cases[] = {
        {10, 247, 0, {}}, {10, 248, 1, {VK_F1}}, {119, 260, 1, {VK_F1}}, {120, 260, 1, {VK_F2}}, {239, 267, 1, {VK_F2}},
    };
    for (const Case& c : cases) {
        screen->keys.clear();
        // The result tells whether the tap was taken: 0 above the band, where no key is sent, and
        // 1 inside it.
        EXPECT_EQ(screen->onTap(0, makeLong(uint32_t(c.x), uint32_t(c.y))), c.result) << c.x << "," << c.y;
        EXPECT_EQ(screen->keys, c.keys) << c.x << "," << c.y;
    }
    // Through the window: a tap arrives as WM_LBUTTONUP with its result.
    screen->keys.clear();
    t.tap(200, 250);
    EXPECT_EQ(screen->keys, std::vector<uint32_t>{VK_F2});
}

TEST(SoftKeys, TheBarsColourAndLabelPositions)
{
    TestApp t(client240x268());
    RecordingScreen* screen = installRecordingScreen(0);
    screen->drawsSoftKeys = true;
    app.softKeyBar->setLeft(LABEL_BACK);
    app.softKeyBar->setRight(LABEL_SELECT);
    // The null rectangle and region mean the whole client area. The call only marks it, and the
    // painting happens when the messages run.
    redrawWindow(app.mainWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    t.runUntilIdle();

    const Pixel blue = pixelOf(0, 119, 192);
    // The row just above the bar keeps the white of the erased background.
    EXPECT_EQ(t.pixel(0, 246), pixelOf(255, 255, 255));
    for (int32_t y : {247, 248, 267})
        EXPECT_EQ(t.pixel(0, y), blue) << y;
    EXPECT_EQ(t.pixel(120, 248), blue) << "between the labels";
    // The labels are copied whole at (10, 249) and (186, 249): compare with the pictures.
    BitmapHandle back = loadImageResource(app.instance, LABEL_BACK);
    BitmapHandle select = loadImageResource(app.instance, LABEL_SELECT);
    ASSERT_TRUE(back && select);
    // With this width the right label ends at 186 + 44 = 230, which leaves 10 pixels to the edge,
    // as many as there are before the left label.
    ASSERT_EQ(select->width(), 44);
    for (int32_t y = 0; y < 17; ++y) {
        for (int32_t x = 0; x < back->width(); ++x)
            ASSERT_EQ(t.pixel(10 + x, 249 + y), back->pixel(x, y)) << x << "," << y;
        for (int32_t x = 0; x < select->width(); ++x)
            ASSERT_EQ(t.pixel(186 + x, 249 + y), select->pixel(x, y)) << x << "," << y;
    }
    // The areas meet at x = 120, which is the right edge of one and the left edge of the other,
    // and they include the painted row 247.
    EXPECT_EQ(app.softKeyBar->leftArea(), (Rect{0, 247, 120, 268}));
    EXPECT_EQ(app.softKeyBar->rightArea(), (Rect{120, 247, 240, 268}));
}

TEST(SoftKeys, ARemovedLabelLeavesPlainBlueAndTheKeyStillWorks)
{
    TestApp t(client240x268());
    RecordingScreen* screen = installRecordingScreen(0);
    screen->drawsSoftKeys = true;
    app.softKeyBar->setLeft(LABEL_OK);
    app.softKeyBar->setLeft(LABEL_OK);
    // The rectangle handed over with the missing label becomes the right area, as the check on
    // rightArea() below shows.
    Rect none{-1, -1, -1, -1};
    app.softKeyBar->setRight(NO_LABEL, &none);
    redrawWindow(app.mainWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    t.runUntilIdle();
    // Looks at every pixel of the right half of the bar, 120 by 21, so that no remains of a label
    // can go unseen.
    for (int32_t x = 120; x < 240; ++x)
        for (int32_t y = 247; y < 268; ++y)
            ASSERT_EQ(t.pixel(x, y), pixelOf(0, 119, 192)) << x << "," << y;
    EXPECT_EQ(app.softKeyBar->rightArea(), none);
    screen->keys.clear();
    // The right area now lies off the screen, yet the tap still gives the key: the band is judged
    // by position alone, not by the bar's areas.
    t.tap(230, 260);
    EXPECT_EQ(screen->keys, std::vector<uint32_t>{VK_F2});
}

TEST(SoftKeys, ScreensThatDrawNoBarStillTakeBandTaps)
{
    TestApp t(client240x268());
    RecordingScreen* screen = installRecordingScreen(0);
    // drawsSoftKeys is left false here, so the paint only erases and the band stays white.
    redrawWindow(app.mainWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    t.runUntilIdle();
    EXPECT_EQ(t.pixel(0, 260), pixelOf(255, 255, 255)) << "no bar drawn";
    screen->keys.clear();
    t.tap(5, 260);
    EXPECT_EQ(screen->keys, std::vector<uint32_t>{VK_F1});
}

// Every screen paints the whole client area from its own state: painting
// again, over whatever the last paint left, changes no pixel.
TEST(Painting, ASecondPaintOfEachScreenGivesTheSamePixels)
{
    struct Case {
        const char* name;
        ScreenId screen;
        std::vector<uint32_t> keys; // after the switch
    };
    const Case cases[] = {
        {"splash", SPLASH_SCREEN, {}},
        {"main menu, second row", MAIN_MENU_SCREEN, {VK_DOWN}},
        {"listening countdown", LISTENING_SCREEN, {}},
        {"help list", HELP_SCREEN, {VK_UP}},
        {"help section", HELP_SCREEN, {VK_RETURN}},
        {"upload failed", SEND_FAILED_SCREEN, {}},
        {"recording failed", RECORD_FAILED_SCREEN, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets an app of its own, so the keys and screens of one cannot affect the
        // next.
        TestApp t;
        t.advance(3000);
        switchScreen(c.screen);
        t.runUntilIdle();
        for (uint32_t k : c.keys)
            t.pressKey(k);
        // Makes sure that the keys changed only the state within the screen. Had one of them led
        // elsewhere, the wrong screen would be compared.
        ASSERT_EQ(app.currentScreen, c.screen);
        // A copy, since the display's own pixels are written again by the second paint.
        std::vector<Pixel> first = t.device().display().pixels();
        // The back buffer is scrawled over first, so that a paint that leaves
        // part of it alone shows.
        app.backBufferDc->fillRect(Rect{0, 0, 1000, 1000}, Brush{rgb(1, 2, 3)});
        // The test's clock is not moved on between the two paints, so a screen that changes with
        // time, such as the countdown, has to give the same picture.
        redrawWindow(app.mainWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
        t.runUntilIdle();
        EXPECT_EQ(t.device().display().pixels(), first);
    }
}

} // namespace
} // namespace harklet::test
