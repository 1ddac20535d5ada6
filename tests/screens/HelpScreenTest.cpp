// The help: the list of four sections with its highlight, the sections opened
// by keys and taps and drawn word-wrapped into their box, the way back, and
// what the screen remembers between visits.
#include "tests/screens/ScreenCheck.h"
#include "tests/screens/TestFont.h"

#include "platform/drawing/DeviceContext.h"
#include "platform/drawing/Font.h"
#include "resources/EmbeddedResources.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <cmath>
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

// One line of a word-wrapped text: where its ink begins and ends, from the box's left.
struct ExpectedLine {
    std::u16string text;
    int32_t inkLeft = 0;
    int32_t inkRight = 0;
};

// Word wrapping as the help text asks for it: line ends start new lines;
// within a paragraph whole words are taken while they fit the width, and the
// spaces where a line breaks are dropped.
std::vector<ExpectedLine> wrapLines(const TestFont& font, std::u16string_view text, int32_t width)
{
    std::vector<std::u16string> paragraphs(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue;
        if (text[i] == u'\r' || text[i] == u'\n')
            paragraphs.emplace_back();
        else
            paragraphs.back() += text[i];
    }
    std::vector<std::u16string> lines;
    for (const std::u16string& paragraph : paragraphs) {
        std::u16string line;
        std::u16string pendingSpaces;
        size_t i = 0;
        // Spaces that open a paragraph belong to its first line.
        while (i < paragraph.size() && paragraph[i] == u' ')
            line += paragraph[i++];
        while (i < paragraph.size()) {
            size_t end = paragraph.find(u' ', i);
            if (end == std::u16string::npos)
                end = paragraph.size();
            std::u16string word = paragraph.substr(i, end - i);
            bool lineHasWord = line.find_first_not_of(u' ') != std::u16string::npos;
            if (lineHasWord && font.width(line + pendingSpaces + word) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line += pendingSpaces + word;
            }
            pendingSpaces.clear();
            while (end < paragraph.size() && paragraph[end] == u' ')
                pendingSpaces += paragraph[end++];
            i = end;
        }
        lines.push_back(line);
    }
    std::vector<ExpectedLine> out;
    for (const std::u16string& line : lines) {
        size_t first = line.find_first_not_of(u' ');
        if (first == std::u16string::npos) {
            out.push_back({line, 0, 0});
            continue;
        }
        int32_t pen = font.width(std::u16string_view(line).substr(0, first));
        TestFont::Metrics head = font.of(line[first]);
        TestFont::Metrics last = font.of(line.back());
        int32_t lastPen = font.width(std::u16string_view(line).substr(0, line.size() - 1));
        out.push_back({line, pen + head.inkLeft, lastPen + last.inkLeft + last.inkWidth});
    }
    return out;
}

// The open section as the user sees it: banner, back label, nothing on the
// right, and the text in its box (x 10 to 230, from the banner to the
// soft-key band), one 16-pixel line after another, as far as the box reaches.
::testing::AssertionResult sectionShown(TestApp& phone, int32_t section)
{
    ExpectedClient frame(240, 294);
    frame.place(HELP_BANNER, -200, 0).softKeys(BACK_LABEL, NO_PICTURE);
    if (auto r = clientShows(phone, frame, Rect{0, 0, 240, TEXT_BOX.top}); !r)
        return r << " (banner)";
    if (auto r = clientShows(phone, frame, Rect{0, TEXT_BOX.bottom, 240, 294}); !r)
        return r << " (soft keys)";
    for (Rect margin : {Rect{0, TEXT_BOX.top, TEXT_BOX.left, TEXT_BOX.bottom},
                        Rect{TEXT_BOX.right, TEXT_BOX.top, 240, TEXT_BOX.bottom}})
        if (auto r = clientIsPlain(phone, margin, WHITE_PIXEL); !r)
            return r << " (margin)";
    static const TestFont font;
    if (!font.usable())
        return ::testing::AssertionFailure() << "no " << TestFont::FILE;
    std::vector<ExpectedLine> lines = wrapLines(font, sectionText(section), TEXT_BOX.width());
    size_t shown = 0;
    for (int32_t top = TEXT_BOX.top; top < TEXT_BOX.bottom; top += TestFont::CELL, ++shown) {
        int32_t bottom = std::min(top + TestFont::CELL, TEXT_BOX.bottom);
        int32_t left = 240, right = 0;
        for (int32_t y = top; y < bottom; ++y)
            for (int32_t x = TEXT_BOX.left; x < TEXT_BOX.right; ++x)
                if (phone.pixel(x, y) != WHITE_PIXEL) {
                    left = std::min(left, x - TEXT_BOX.left);
                    right = std::max(right, x - TEXT_BOX.left + 1);
                }
        if (shown >= lines.size() || lines[shown].inkRight == 0) {
            if (right > 0)
                return ::testing::AssertionFailure() << "ink on line " << shown << ", which should be empty";
            continue;
        }
        const ExpectedLine& line = lines[shown];
        // Faint edge columns of anti-aliased glyphs may stay white.
        if (left < line.inkLeft || left > line.inkLeft + 1 || right > line.inkRight || right < line.inkRight - 2)
            return ::testing::AssertionFailure()
                   << "line " << shown << " " << ::testing::PrintToString(line.text) << " has its ink from " << left
                   << " to " << right << ", not from " << line.inkLeft << " to " << line.inkRight;
    }
    return ::testing::AssertionSuccess();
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
                    return ::testing::AssertionFailure()
                           << "row " << row << " has its wrong background at (" << x << ", " << y << ")";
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
            EXPECT_TRUE(sectionShown(phone, c.section));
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
            EXPECT_TRUE(sectionShown(phone, c.section));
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
