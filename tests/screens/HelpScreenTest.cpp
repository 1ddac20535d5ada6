// The help: the list of four sections with its highlight, the sections opened
// by keys and taps and drawn word-wrapped into their box, the way back, and
// what the screen remembers between visits.
#include "tests/screens/ScreenCheck.h"

#include "app/Screen.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/drawing/Font.h"
#include "resources/EmbeddedResources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harklet::test {
namespace {

using namespace platform;

constexpr int32_t HELP_BANNER = 145;
constexpr int32_t BACK_LABEL = 161;
constexpr int32_t SELECT_LABEL = 164;
// On a 240 x 294 client: rows of the 16-pixel font's height plus 4 right
// under the 40-pixel banner; an open section's text from x = 10 to 230 and
// from the banner down to the soft-key band.
constexpr int32_t ROW_TOP = 40;
constexpr int32_t ROW_HEIGHT = 20;
constexpr Rect TEXT_BOX{10, 40, 230, 273};
constexpr int32_t ABOUT = 3;

std::u16string sectionText(int32_t section)
{
    if (section == ABOUT)
        return u"Harklet version 1.3.0\r\nWindowsMobile\r\nTarvik Entertainment Ltd.";
    return loadString(&resources::embedded(), 3 + section, 512);
}

// The text as the platform word-wraps it in a box of the text's size, black on white.
Bitmap wrapped(std::u16string_view text, int32_t width, int32_t height)
{
    static FontHandle font = createFontIndirect(LogFont{.height = 16,
                                                        .weight = FW_NORMAL,
                                                        .charSet = DEFAULT_CHARSET,
                                                        .quality = CLEARTYPE_QUALITY,
                                                        .pitchAndFamily = VARIABLE_PITCH | FF_SWISS,
                                                        .faceName = {}});
    Bitmap bitmap(width, height, WHITE_PIXEL);
    DeviceContext dc;
    dc.selectBitmap(&bitmap);
    dc.selectFont(font.get());
    Rect box{0, 0, width, height};
    dc.drawText(text, box, DT_WORDBREAK);
    return bitmap;
}

// The whole client while a section is open: no right label.
ExpectedClient sectionShown(int32_t section)
{
    ExpectedClient expected(240, 294);
    expected.place(HELP_BANNER, -200, 0)
        .place(wrapped(sectionText(section), TEXT_BOX.width(), TEXT_BOX.height()), TEXT_BOX.left, TEXT_BOX.top)
        .softKeys(BACK_LABEL, NO_PICTURE);
    return expected;
}

// The list with the row highlighted: banner, each row's background at its
// left end, nothing under the rows, both labels.
::testing::AssertionResult listShown(TestApp& phone, int32_t highlighted)
{
    ExpectedClient frame(240, 294);
    frame.place(HELP_BANNER, -200, 0).softKeys(BACK_LABEL, SELECT_LABEL);
    if (auto r = clientShows(phone, frame, Rect{0, 0, 240, ROW_TOP}); !r)
        return r << " (banner)";
    if (auto r = clientShows(phone, frame, Rect{0, 273, 240, 294}); !r)
        return r << " (soft keys)";
    for (int32_t row = 0; row < 4; ++row) {
        int32_t top = ROW_TOP + row * ROW_HEIGHT;
        Pixel background = row == highlighted ? HIGHLIGHT_PIXEL : WHITE_PIXEL;
        if (auto r = clientIsPlain(phone, Rect{0, top, 6, top + ROW_HEIGHT}, background); !r)
            return r << " (row " << row << ")";
        // The title is drawn on its row's colour: not a pixel of the other one.
        Pixel other = row == highlighted ? WHITE_PIXEL : HIGHLIGHT_PIXEL;
        for (int32_t y = top; y < top + ROW_HEIGHT; ++y)
            for (int32_t x = 0; x < 240; ++x)
                if (phone.pixel(x, y) == other)
                    return ::testing::AssertionFailure() << "row " << row << " has its wrong background at (" << x
                                                         << ", " << y << ")";
    }
    return clientIsPlain(phone, Rect{0, ROW_TOP + 4 * ROW_HEIGHT, 240, 273}, WHITE_PIXEL) << " (under the rows)";
}

struct HelpFixture : ::testing::Test {
    HelpFixture()
    {
        skipSplash(phone);
        give(phone, {key(VK_DOWN), key(VK_DOWN), key(VK_RETURN)});
    }
    void SetUp() override { ASSERT_EQ(app.currentScreen, HELP_SCREEN); }
    TestApp phone;
};

TEST_F(HelpFixture, TitlesSitAtTheTopOfTheirRowsCentred)
{
    EXPECT_TRUE(listShown(phone, 0));
    for (int32_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        Pixel background = row == 0 ? HIGHLIGHT_PIXEL : WHITE_PIXEL;
        int32_t top = ROW_TOP + row * ROW_HEIGHT;
        Rect ink{240, 294, 0, 0};
        for (int32_t y = top; y < top + ROW_HEIGHT; ++y)
            for (int32_t x = 0; x < 240; ++x)
                if (phone.pixel(x, y) != background)
                    ink = Rect{std::min(ink.left, x), std::min(ink.top, y), std::max(ink.right, x + 1),
                               std::max(ink.bottom, y + 1)};
        ASSERT_FALSE(ink.empty());
        EXPECT_LE(ink.bottom, top + 16) << "the row's last four pixels stay clear";
        EXPECT_NEAR((ink.left + ink.right) / 2, 120, 3);
    }
}

TEST(HelpScreen, KeysMoveTheHighlightAndWrap)
{
    struct Case {
        std::vector<uint32_t> keys;
        int32_t highlighted;
    };
    const Case cases[] = {
        {{VK_UP}, 3},
        {{VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN}, 0},
        {{VK_UP, VK_UP, VK_DOWN}, 3},
        {{VK_DOWN, '1', VK_BACK, VK_DELETE, VK_F3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        TestApp phone;
        skipSplash(phone);
        give(phone, {key(VK_DOWN), key(VK_DOWN), key(VK_RETURN)});
        for (uint32_t k : c.keys)
            phone.pressKey(k);
        EXPECT_EQ(app.currentScreen, HELP_SCREEN);
        EXPECT_TRUE(listShown(phone, c.highlighted));
    }
}

// Each section opens by the keys and by a tap on its row (a tap on the line
// between two rows takes the upper one, after 100 ms of highlight); the text
// fills its box and the right soft key is gone.
TEST(HelpScreen, SectionsOpenByKeysAndTaps)
{
    struct Case {
        const char* name;
        std::vector<UserInput> inputs;
        int32_t section; // -1: the list stays
        int64_t pause = 0;
    };
    const Case cases[] = {
        {"action key", {key(VK_RETURN)}, 0},
        {"right key", {key(VK_DOWN), key(VK_RIGHT)}, 1},
        {"right soft key", {key(VK_DOWN), key(VK_DOWN), key(VK_F2)}, 2},
        {"action key on the last row", {key(VK_UP), key(VK_RETURN)}, ABOUT},
        {"tap on the right half of the band", {tapAt(200, 280)}, 0},
        {"tap on the line between rows 0 and 1", {tapAt(120, 60)}, 0, 100},
        {"tap on row 1's first line", {tapAt(5, 61)}, 1, 100},
        {"tap on the last row's bottom edge", {tapAt(239, 120)}, ABOUT, 100},
        {"tap under the rows", {tapAt(120, 121)}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone;
        skipSplash(phone);
        give(phone, {key(VK_DOWN), key(VK_DOWN), key(VK_RETURN)});
        int64_t before = phone.backend().now();
        give(phone, c.inputs);
        EXPECT_EQ(phone.backend().now() - before, c.pause);
        if (c.section < 0)
            EXPECT_TRUE(listShown(phone, 0));
        else
            EXPECT_TRUE(clientShows(phone, sectionShown(c.section)));
    }
}

// Inside a section only the back keys act, and a tap where a row stood opens
// that row's section in place of this one.
TEST(HelpScreen, InsideASection)
{
    constexpr int32_t MENU = -1;
    struct Case {
        const char* name;
        std::vector<UserInput> inputs;
        int32_t listRow = -1; // the list shows, with this row highlighted
        int32_t section = -1; // or this section is open
    };
    const Case cases[] = {
        {"back key", {key(VK_ESCAPE)}, 0},
        {"left key", {key(VK_LEFT)}, 0},
        {"left soft key", {key(VK_F1)}, 0},
        {"tap on the left half of the band", {tapAt(10, 290)}, 0},
        {"up and down are ignored", {key(VK_DOWN), key(VK_UP), key(VK_DOWN), key(VK_ESCAPE)}, 0},
        {"keys that open do nothing", {key(VK_RETURN), key(VK_RIGHT), key(VK_F2)}, -1, 0},
        {"tap on the right half of the band", {tapAt(200, 290)}, -1, 0},
        {"tap where row 2 stood", {tapAt(120, 85)}, -1, 2},
        {"tap where row 2 stood, then back", {tapAt(120, 85), key(VK_ESCAPE)}, 2},
        {"tap in the text below the rows", {tapAt(120, 200)}, -1, 0},
        {"back twice", {key(VK_ESCAPE), key(VK_ESCAPE)}, MENU},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone;
        skipSplash(phone);
        give(phone, {key(VK_DOWN), key(VK_DOWN), key(VK_RETURN), key(VK_RETURN)});
        give(phone, c.inputs);
        if (c.listRow >= 0) {
            EXPECT_EQ(app.currentScreen, HELP_SCREEN);
            EXPECT_TRUE(listShown(phone, c.listRow));
        } else if (c.section >= 0) {
            EXPECT_EQ(app.currentScreen, HELP_SCREEN);
            EXPECT_TRUE(clientShows(phone, sectionShown(c.section)));
        } else {
            EXPECT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
            ASSERT_EQ(app.historyTop, 0) << "going back to the menu neither pops nor pushes";
            EXPECT_EQ(app.history[0], MAIN_MENU_SCREEN);
        }
    }
}

// Leaving for the menu and coming back shows the list again, with the row
// chosen last still highlighted.
TEST_F(HelpFixture, RemembersTheRowBetweenVisits)
{
    give(phone, {key(VK_UP), key(VK_RETURN), key(VK_ESCAPE), key(VK_ESCAPE)});
    ASSERT_EQ(app.currentScreen, MAIN_MENU_SCREEN);
    phone.pressKey(VK_RETURN); // the menu still highlights the help item
    ASSERT_EQ(app.currentScreen, HELP_SCREEN);
    EXPECT_TRUE(listShown(phone, ABOUT));
}

} // namespace
} // namespace harklet::test
