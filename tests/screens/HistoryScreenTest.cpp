// The history of stored tags: the display order, the rows and the menu pixel by
// pixel, the date, the selection and its wraps, the three menu items by key and
// by tap, deletion, the scrolling of a long row, and tags that outlive a reload.
#include "tests/screens/ScreenCheck.h"

#include "platform/drawing/DeviceContext.h"
#include "screens/HistoryScreen.h"
#include "screens/ResultScreen.h"
#include "tags/Tag.h"
#include "ui/Drawing.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace harklet::test {
namespace {

using namespace platform;

// Each test builds a phone, writes tag files into its data folder, walks to the history from the
// main menu and then feeds it keys, taps or time. The outcome is read from the screen object, from
// the global app state with its stack of earlier screens, from the pixels and from the files left
// on disk. Tags go in before the history is opened, because the screen loads its list on entry.
// Positions count from 0 at the highest number, so expected positions and tag numbers run in
// opposite directions.
constexpr int32_t BANNER = 139;
constexpr int32_t BACK_LABEL = 161;
constexpr int32_t OPTIONS_LABEL = 163;
constexpr Pixel BLACK_PIXEL = pixelOf(0, 0, 0);

// Clients of 240 x 320 (13 rows fit) and of 240 x 175 (6 rows fit).
constexpr TestAppOptions CLIENT_240_BY_320{.displayWidth = 240, .displayHeight = 346, .settings = {}, .start = true};
constexpr TestAppOptions SIX_ROWS{.displayWidth = 240, .displayHeight = 196, .settings = {}, .start = true};

std::filesystem::path dataFolder(TestApp& phone) { return phone.dataFolder() / "data"; }

// Saves through the tag's own code, so the files are as the program writes them. An empty artist
// becomes a letter picked by the number, so tag 9 is "Artist J"; an empty title becomes "Song".
// The few bytes of album art are there so that a .jpg appears beside the .dat, which the deletion
// test looks for.
void storeTag(int32_t number, std::u16string artist = {}, std::u16string title = {})
{
    Tag tag;
    tag.number = number;
    tag.artist = artist.empty() ? u"Artist " + std::u16string(1, char16_t(u'A' + number % 26)) : artist;
    tag.trackTitle = title.empty() ? u"Song" : title;
    tag.smsMessage = "sms " + std::to_string(number);
    static const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    tag.albumArt = jpeg;
    tag.albumArtSize = sizeof jpeg;
    tag.save();
}

// The cast is unchecked and the pointer is borrowed from the app, so this is of use only while a
// TestApp has its screens set up.
HistoryScreen* history() { return static_cast<HistoryScreen*>(app.screens[HISTORY_SCREEN].get()); }
ResultScreen* result() { return static_cast<ResultScreen*>(app.screens[RESULT_SCREEN].get()); }

// From the main menu's second item, as a user gets there.
void openHistory(TestApp& phone)
{
    // A failed ASSERT in this helper leaves the helper only; the calling test goes on.
    skipSplash(phone);
    give(phone, {key(VK_DOWN), key(VK_RETURN)});
    ASSERT_EQ(app.currentScreen, HISTORY_SCREEN);
    // Checked before the index is used: -1 turned into a size_t would read far outside the
    // history.
    ASSERT_GE(app.historyTop, 0);
    ASSERT_EQ(app.history[size_t(app.historyTop)], MAIN_MENU_SCREEN);
}

// Asks for every possible position and skips the empty ones, so a gap in the list does not show
// here. Tests that care about gaps compare storedTagCount() as well.
std::vector<int32_t> listedNumbers()
{
    std::vector<int32_t> numbers;
    for (int32_t p = 0; p < HistoryScreen::MAX_TAGS; ++p)
        if (TagPointer tag = history()->tagAt(p))
            numbers.push_back(tag->number);
    return numbers;
}

// Tags stored by a test carry the date of the run, so the expected text is made from the clock.
// tm_mon counts from 0, hence the 1 added, and there are no leading zeros: 3 July is "7/3".
std::u16string todayText()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string text = std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday);
    return std::u16string(text.begin(), text.end());
}

TEST(HistoryScreen, TagsAreListedByNumberHighestFirst)
{
    struct Case {
        const char* name;
        std::vector<int32_t> stored;
        // The name decides the number, not the content: "005.dat" counts as a second 5 though it
        // is a copy of 5.dat.
        std::vector<std::string> copies; // extra names holding a copy of the first stored tag's file
        std::vector<int32_t> listed;
    };
    const Case cases[] = {
        {"three tags", {2, 9, 4}, {}, {9, 4, 2}},
        {"a negative number is never shown", {5, 1}, {"-3.dat"}, {5, 1}},
        {"a number that two files share is shown once", {5, 1}, {"005.dat"}, {5, 1}},
        {"a file without a number is not shown", {3}, {"notes.dat"}, {3}},
        {"no tags", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone;
        for (int32_t n : c.stored)
            storeTag(n);
        // A case with copies must store at least one tag, since stored[0] is the file copied.
        for (const std::string& name : c.copies)
            std::filesystem::copy_file(dataFolder(phone) / (std::to_string(c.stored[0]) + ".dat"),
                                       dataFolder(phone) / name);
        openHistory(phone);
        EXPECT_EQ(listedNumbers(), c.listed);
        // The count is of files, not of rows: tags 5 and 1 with "-3.dat" give 3 although two are
        // listed.
        EXPECT_EQ(history()->storedTagCount(), int32_t(c.stored.size() + c.copies.size()));
    }
}

// The whole client, composed from the Part's geometry: rows 16 pixels high
// every 17 from y = 40, the date centred in the first 50 pixels, the text from
// x = 51; the highlighted row yellow, the others under a yellow line.
TEST(HistoryScreen, RowsAndMenuAsDrawn)
{
    TestApp phone(CLIENT_240_BY_320);
    storeTag(2, u"Alpha", u"One");
    storeTag(9, u"Beta", u"Two");
    storeTag(4, u"Gamma", u"Three");
    openHistory(phone);
    ASSERT_EQ(phone.clientRect(), (Rect{0, 0, 240, 320}));
    // The offsets below are written for 16-pixel rows; with another font height they would all be
    // wrong, so the test stops here.
    ASSERT_EQ(history()->rowHeight(), 16);

    ExpectedClient pictures(240, 320);
    pictures.place(BANNER, -200, 0).softKeys(BACK_LABEL, OPTIONS_LABEL);
    // The expected picture grows on this one canvas: banner and soft keys first, then the rows,
    // and later the menu on top of them.
    Bitmap canvas = pictures.bitmap();
    FontHandle font = createFontIndirect(screenFont());
    DeviceContext dc;
    dc.selectBitmap(&canvas);
    dc.selectFont(font.get());
    const std::u16string titles[] = {u"Beta - Two", u"Gamma - Three", u"Alpha - One"};
    // The row tops are 40, 57 and 74: 16 pixels of row and one of line.
    for (int32_t row = 0; row < 3; ++row) {
        int32_t top = 40 + row * 17;
        // The highlight fills all 17 pixels, line included, while another row gets only its top
        // line. The background colour is set to match, so that the text's own background does not
        // show as a box.
        if (row == 0) {
            dc.fillRect(Rect{0, top, 240, top + 17}, createSolidBrush(rgb(255, 252, 0)));
            dc.setBkColor(rgb(255, 252, 0));
        } else {
            dc.fillRect(Rect{0, top, 240, top + 1}, createSolidBrush(rgb(255, 252, 0)));
            dc.setBkColor(rgb(255, 255, 255));
        }
        // The text starts under the line: for the second row, whose top is 57, it runs from 58 to
        // 73.
        Rect date{0, top + 1, 50, top + 16};
        dc.drawText(todayText(), date, DT_CENTER | DT_VCENTER);
        Rect text{51, top + 1, 240, top + 16};
        dc.drawText(titles[row], text, DT_VCENTER);
    }
    ExpectedClient list(240, 320);
    list.place(canvas, 0, 0);
    EXPECT_TRUE(clientShows(phone, list));

    // The menu over the list and the bar's top row: a black frame (137, 236)-(241, 300)
    // round the white box (140, 239)-(240, 299), items 20 pixels high from y = 239,
    // the first highlighted. The frame's right side lies beyond the client.
    give(phone, {key(VK_F2)});
    // Without an open menu the comparison below would fail with nothing but a pixel difference.
    ASSERT_TRUE(history()->optionsOpen());
    dc.fillRect(Rect{137, 236, 241, 300}, createSolidBrush(rgb(0, 0, 0)));
    dc.fillRect(Rect{140, 239, 240, 299}, createSolidBrush(rgb(255, 255, 255)));
    const std::u16string items[] = {u"ID Info", u"Delete ID", u"New ID!"};
    for (int32_t i = 0; i < 3; ++i) {
        // Items follow without a gap: 239 to 259, 259 to 279 and 279 to 299, which is the bottom
        // of the white box.
        Rect item{140, 239 + 20 * i, 240, 259 + 20 * i};
        if (i == 0)
            dc.fillRect(item, createSolidBrush(rgb(255, 252, 0)));
        dc.setBkColor(i == 0 ? rgb(255, 252, 0) : rgb(255, 255, 255));
        dc.drawText(items[i], item, DT_CENTER | DT_VCENTER);
    }
    ExpectedClient withMenu(240, 320);
    withMenu.place(canvas, 0, 0);
    EXPECT_TRUE(clientShows(phone, withMenu));
    // These two repeat part of the comparison above with fixed coordinates, so they hold even if
    // the canvas and the screen were drawn wrong in the same way.
    EXPECT_TRUE(clientIsPlain(phone, Rect{137, 236, 140, 300}, BLACK_PIXEL)) << "the frame's left side";
    EXPECT_TRUE(clientIsPlain(phone, Rect{137, 299, 240, 300}, BLACK_PIXEL)) << "the frame's bottom, on the bar";
}

TEST(HistoryScreen, TheDateIsMonthAndDayInLocalTime)
{
    // The time zone belongs to the whole process and has to be put back for later tests. The value
    // is copied, because setenv may overwrite the text that getenv points to.
    const char* previous = std::getenv("TZ");
    std::string saved = previous ? previous : "";
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    // File times of 2026-07-03 14:00 UTC and 2026-07-03 02:30 UTC, from the
    // Unix time plus the 11644473600 s between 1601 and 1970.
    constexpr uint64_t AFTERNOON = (1783087200ull + 11644473600ull) * 10000000ull;
    // 02:30 UTC is 22:30 on 2 July at four hours behind UTC, the summer offset, so the local day
    // differs from the UTC day. File times count units of 100 ns, hence the factor of ten million.
    constexpr uint64_t NIGHT = (1783045800ull + 11644473600ull) * 10000000ull;
    EXPECT_EQ(HistoryScreen::dateText(AFTERNOON), u"7/3");
    EXPECT_EQ(HistoryScreen::dateText(NIGHT), u"7/2") << "22:30 the evening before, in New York";
    // A variable that was not set is removed again, not left empty, since an empty TZ has a
    // meaning of its own.
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(HistoryScreen, TheSelectionWrapsAndTheListScrolls)
{
    // The expected values are positions, not tag numbers: selected is the highlighted one,
    // firstVisible the one at the top of the view.
    struct Case {
        const char* name;
        TestAppOptions display;
        int32_t tags;
        std::vector<uint32_t> keys;
        int32_t selected;
        int32_t firstVisible;
    };
    // With six rows in view the list moves just far enough to show the highlight: position 6 needs
    // the view to begin at 1, and position 9 needs 4, because 4 to 9 are six rows. Wrapping to the
    // top takes the view back to 0.
    const Case cases[] = {
        {"up from the top of 3", CLIENT_240_BY_320, 3, {VK_UP}, 2, 0},
        {"down from the last of 3", CLIENT_240_BY_320, 3, {VK_UP, VK_DOWN}, 0, 0},
        {"down to the sixth of 6 rows", SIX_ROWS, 10, {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN}, 5, 0},
        {"down past the sixth row", SIX_ROWS, 10, {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN}, 6, 1},
        {"up from the top of 10", SIX_ROWS, 10, {VK_UP}, 9, 4},
        {"up from the top, then down wraps to the top", SIX_ROWS, 10, {VK_UP, VK_DOWN}, 0, 0},
        {"keys with no tags", CLIENT_240_BY_320, 0, {VK_UP, VK_DOWN, VK_UP}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone(c.display);
        // Numbers start at 0, which is a valid tag number and comes last in the list.
        for (int32_t n = 0; n < c.tags; ++n)
            storeTag(n);
        openHistory(phone);
        // The scroll positions expected for this display hold only if exactly six rows fit.
        if (c.display.displayHeight == SIX_ROWS.displayHeight) {
            ASSERT_EQ(history()->rowsThatFit(), 6);
        }
        for (uint32_t k : c.keys)
            phone.pressKey(k);
        EXPECT_EQ(history()->selectedPosition(), c.selected);
        EXPECT_EQ(history()->firstVisibleRow(), c.firstVisible);
        EXPECT_EQ(app.currentScreen, HISTORY_SCREEN);
    }
}

// The plain action, "ID Info" and the back key: the result screen shows the
// tag at the highlighted position, and back leads here again.
TEST(HistoryScreen, TheHighlightedTagIsShownOnTheResultScreen)
{
    struct Case {
        const char* name;
        std::vector<UserInput> inputs;
        int32_t shown;
    };
    // The tags are listed as 9, 4, 2, so the second row is tag 4 and the third is tag 2. The row
    // tap lands at y = 65, in the middle of the second row; the menu tap at y = 245 lies in the
    // first item, 239 to 259.
    const Case cases[] = {
        {"Enter on the top row", {key(VK_RETURN)}, 9},
        {"right on the second row", {key(VK_DOWN), key(VK_RIGHT)}, 4},
        {"ID Info from the menu", {key(VK_DOWN), key(VK_DOWN), key(VK_F2), key(VK_RETURN)}, 2},
        {"a tap on the second row", {tapAt(100, 40 + 17 + 8)}, 4},
        {"a tap on ID Info", {key(VK_F2), tapAt(190, 245)}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone(CLIENT_240_BY_320);
        storeTag(2);
        storeTag(9);
        storeTag(4);
        openHistory(phone);
        give(phone, c.inputs);
        ASSERT_EQ(app.currentScreen, RESULT_SCREEN);
        ASSERT_TRUE(result()->currentTag());
        EXPECT_EQ(result()->currentTag()->number, c.shown);
        // The history must be on top of the stack, since that is where the back key pressed next
        // has to lead.
        EXPECT_EQ(app.history[size_t(app.historyTop)], HISTORY_SCREEN);
        phone.pressKey(VK_F1);
        EXPECT_EQ(app.currentScreen, HISTORY_SCREEN);
        EXPECT_FALSE(history()->optionsOpen());
    }
}

// The result screen keeps the tag it shows when the history reloads its list.
TEST(HistoryScreen, ATagShownElsewhereOutlivesTheReload)
{
    TestApp phone(CLIENT_240_BY_320);
    storeTag(2);
    storeTag(9, u"Nine", u"Lives");
    openHistory(phone);
    phone.pressKey(VK_RETURN);
    ASSERT_EQ(app.currentScreen, RESULT_SCREEN);
    // A weak pointer, so that the test does not itself keep the tag alive; what survives the
    // reload is held by the program.
    std::weak_ptr<Tag> shown = result()->currentTag();

    phone.pressKey(VK_F1); // back: the history reloads, its old tags are dropped
    ASSERT_EQ(app.currentScreen, HISTORY_SCREEN);
    // Addresses are compared, not contents: both objects describe tag 9. An expired tag would give
    // null and pass here, which is why the next line checks for that.
    EXPECT_NE(history()->tagAt(0).get(), shown.lock().get()) << "the list holds new objects";
    ASSERT_FALSE(shown.expired());
    // Goes there directly, without choosing a row, so the screen has only the tag it kept.
    switchScreen(RESULT_SCREEN); // as after a share from the SMS screen
    phone.runUntilIdle();
    EXPECT_EQ(result()->currentTag()->number, 9);
    EXPECT_EQ(result()->currentTag()->artist, u"Nine");
    EXPECT_EQ(result()->currentTag()->trackTitle, u"Lives");
}

TEST(HistoryScreen, DeleteIdRemovesTheFilesAndKeepsTheHighlightNearby)
{
    {
        SCOPED_TRACE("the only tag");
        TestApp phone(CLIENT_240_BY_320);
        storeTag(6);
        ASSERT_TRUE(std::filesystem::exists(dataFolder(phone) / "6.jpg"));
        openHistory(phone);
        // The menu opens on its first item, so one step down reaches "Delete ID".
        give(phone, {key(VK_F2), key(VK_DOWN), key(VK_RETURN)});
        EXPECT_FALSE(std::filesystem::exists(dataFolder(phone) / "6.dat"));
        EXPECT_FALSE(std::filesystem::exists(dataFolder(phone) / "6.jpg"));
        EXPECT_EQ(listedNumbers(), std::vector<int32_t>{});
        EXPECT_EQ(app.currentScreen, HISTORY_SCREEN);
        EXPECT_FALSE(history()->optionsOpen());
        // Opened again, the menu is the one highlighted "New ID!" in a box (140, 279)-(240, 299).
        give(phone, {key(VK_F2)});
        EXPECT_TRUE(clientIsPlain(phone, Rect{137, 276, 240, 279}, BLACK_PIXEL));
        EXPECT_TRUE(clientIsPlain(phone, Rect{140, 279, 145, 299}, HIGHLIGHT_PIXEL));
        EXPECT_TRUE(clientIsPlain(phone, Rect{137, 250, 240, 275}, WHITE_PIXEL)) << "nothing above it";
        // With one item left, up has nowhere else to go, and the action key must still start a new
        // recognition.
        give(phone, {key(VK_UP), key(VK_RETURN)});
        EXPECT_EQ(app.currentScreen, LISTENING_SCREEN) << "whichever item is highlighted";
        EXPECT_EQ(app.history[size_t(app.historyTop)], HISTORY_SCREEN);
    }
    {
        SCOPED_TRACE("the row at position 3");
        TestApp phone(CLIENT_240_BY_320);
        for (int32_t n : {1, 2, 3, 4, 5})
            storeTag(n);
        openHistory(phone);
        // Three steps down reach position 3, which is tag 2 in 5, 4, 3, 2, 1. After the deletion
        // the highlight is on position 2, the row above.
        give(phone, {key(VK_DOWN), key(VK_DOWN), key(VK_DOWN), key(VK_F2), key(VK_DOWN), key(VK_RETURN)});
        EXPECT_EQ(listedNumbers(), (std::vector<int32_t>{5, 4, 3, 1}));
        EXPECT_EQ(history()->selectedPosition(), 2);
        EXPECT_FALSE(std::filesystem::exists(dataFolder(phone) / "2.dat"));
    }
    {
        SCOPED_TRACE("the top row of a scrolled list");
        TestApp phone(SIX_ROWS);
        for (int32_t n = 0; n < 10; ++n)
            storeTag(n);
        openHistory(phone);
        // The first up wraps to position 9 and brings the view to 4; five more climb to position 4
        // without moving the view. The highlight is then on its top row, which is tag 5.
        give(phone, {key(VK_UP), key(VK_UP), key(VK_UP), key(VK_UP), key(VK_UP), key(VK_UP)});
        ASSERT_EQ(history()->selectedPosition(), 4);
        ASSERT_EQ(history()->firstVisibleRow(), 4);
        give(phone, {key(VK_F2), key(VK_DOWN), key(VK_RETURN)});
        EXPECT_FALSE(std::filesystem::exists(dataFolder(phone) / "5.dat"));
        // The highlight moves up one position as before, but 3 lies above a view that starts at 4,
        // so the view has to follow.
        EXPECT_EQ(history()->selectedPosition(), 3);
        EXPECT_EQ(history()->firstVisibleRow(), 3) << "the highlight stays in view";
    }
}

// With the menu open and "Delete ID" highlighted, a tap on a row selects it and deletes it.
TEST(HistoryScreen, ATapOnARowCarriesOutTheHighlightedMenuItem)
{
    TestApp phone(CLIENT_240_BY_320);
    for (int32_t n : {7, 8, 9})
        storeTag(n);
    openHistory(phone);
    // The tap is at y = 89, near the lower edge of the third row, which begins at 74, and well
    // clear of the menu. The highlight is still on tag 9 until then, so the loss of tag 7 shows
    // that the row is selected before the item is carried out.
    give(phone, {key(VK_F2), key(VK_DOWN), tapAt(30, 40 + 17 + 17 + 15)});
    EXPECT_EQ(listedNumbers(), (std::vector<int32_t>{9, 8}));
    EXPECT_FALSE(std::filesystem::exists(dataFolder(phone) / "7.dat"));
    EXPECT_FALSE(history()->optionsOpen());
    EXPECT_EQ(history()->selectedPosition(), 1);
}

TEST(HistoryScreen, MenuKeys)
{
    // item is the menu's highlighted entry and is checked after closing too: it keeps its value
    // when the menu goes away, as 1 does after the left soft key.
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        ScreenId current;
        bool open;
        int32_t item;
    };
    const Case cases[] = {
        {"up from the first item wraps to the third", {VK_F2, VK_UP}, HISTORY_SCREEN, true, 2},
        {"down from the third wraps to the first", {VK_F2, VK_UP, VK_DOWN}, HISTORY_SCREEN, true, 0},
        {"left closes it", {VK_F2, VK_LEFT}, HISTORY_SCREEN, false, 0},
        {"the left soft key closes it", {VK_F2, VK_DOWN, VK_F1}, HISTORY_SCREEN, false, 1},
        {"the right soft key closes it", {VK_F2, VK_F2}, HISTORY_SCREEN, false, 0},
        {"New ID!", {VK_F2, VK_UP, VK_RETURN}, LISTENING_SCREEN, false, 2},
        {"back with the menu closed", {VK_ESCAPE}, MAIN_MENU_SCREEN, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone(CLIENT_240_BY_320);
        storeTag(1);
        openHistory(phone);
        for (uint32_t k : c.keys)
            phone.pressKey(k);
        EXPECT_EQ(app.currentScreen, c.current);
        EXPECT_EQ(history()->optionsOpen(), c.open);
        EXPECT_EQ(history()->selectedMenuEntry(), c.item);
    }
}

// Taps on the open menu's items, 20 pixels each from y = 239 on a 240 x 320 client.
TEST(HistoryScreen, MenuTaps)
{
    struct Case {
        const char* name;
        int32_t tags;
        int32_t tapY;
        ScreenId current;
        std::vector<int32_t> listed;
    };
    // Each tap falls inside one item: 265 in "Delete ID" (259 to 279), 285 in "New ID!" (279 to
    // 299). Deleting takes the highlighted top tag, number 1, and leaves 0. Without tags the box
    // shrinks to its last item, so 250 is outside it and nothing happens.
    const Case cases[] = {
        {"Delete ID", 2, 265, HISTORY_SCREEN, {0}},
        {"New ID!", 2, 285, LISTENING_SCREEN, {1, 0}},
        {"the one New ID! without tags", 0, 285, LISTENING_SCREEN, {}},
        {"where the other items would be, without tags", 0, 250, HISTORY_SCREEN, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp phone(CLIENT_240_BY_320);
        for (int32_t n = 0; n < c.tags; ++n)
            storeTag(n);
        openHistory(phone);
        give(phone, {key(VK_F2), tapAt(190, c.tapY)});
        EXPECT_EQ(app.currentScreen, c.current);
        EXPECT_EQ(listedNumbers(), c.listed);
        if (c.current == LISTENING_SCREEN) {
            EXPECT_EQ(app.history[size_t(app.historyTop)], HISTORY_SCREEN);
        }
    }
}

// A file that cannot be read counts in the list but shows no row; the
// selection can stand on its position, where the actions find no tag.
TEST(HistoryScreen, APositionWithoutATagDoesNothing)
{
    TestApp phone(CLIENT_240_BY_320);
    storeTag(9);
    storeTag(4);
    // Two bytes are no tag, but the name has a number, so the file is counted. The readable tags
    // take positions 0 and 1, and position 2 stays empty.
    std::ofstream(dataFolder(phone) / "7.dat", std::ios::binary) << "no";
    openHistory(phone);
    ASSERT_EQ(history()->storedTagCount(), 3);
    // Up from the top wraps to the last counted position, the empty one.
    give(phone, {key(VK_UP)});
    ASSERT_EQ(history()->selectedPosition(), 2);
    // Three actions in turn on the empty position: the plain action, "ID Info" and "Delete ID".
    // Each must leave the screen and the other tags' files as they are.
    give(phone, {key(VK_RETURN), key(VK_F2), key(VK_RETURN), key(VK_F2), key(VK_DOWN), key(VK_RETURN)});
    EXPECT_EQ(app.currentScreen, HISTORY_SCREEN);
    EXPECT_EQ(listedNumbers(), (std::vector<int32_t>{9, 4}));
    EXPECT_TRUE(std::filesystem::exists(dataFolder(phone) / "9.dat"));
    EXPECT_TRUE(std::filesystem::exists(dataFolder(phone) / "4.dat"));
}

TEST(HistoryScreen, ALongRowTextIsCut)
{
    // One character outside the 16-bit range, so it takes two UTF-16 units, which must not be
    // parted.
    const std::u16string pair = u"\U0001F3B5";
    struct Case {
        const char* name;
        std::u16string artist;
        std::u16string title;
        std::u16string text;
    };
    // The limit is 511 units. After 510 letters the pair would take units 511 and 512, so it is
    // dropped whole and 510 remain; after 509 it ends exactly at 511 and stays.
    const Case cases[] = {
        {"short", u"A", u"T", u"A - T"},
        {"longer than 511 units", std::u16string(600, u'x'), u"T", std::u16string(511, u'x')},
        {"a pair across the cut", std::u16string(510, u'x') + pair, u"T", std::u16string(510, u'x')},
        {"a pair before the cut", std::u16string(509, u'x') + pair, u"T", std::u16string(509, u'x') + pair},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tag tag;
        tag.artist = c.artist;
        tag.trackTitle = c.title;
        EXPECT_EQ(HistoryScreen::rowText(tag), c.text);
    }
}

// A highlighted row 10 pixels too wide moves 3 pixels every 200 ms, 4 steps
// to 12, and then jumps back.
TEST(HistoryScreen, ARowTooWideScrollsAndJumpsBack)
{
    TestApp phone(CLIENT_240_BY_320);
    // A title whose "artist - title" is 189 + 10 pixels wide in the list's font.
    FontHandle font = createFontIndirect(screenFont());
    // The letters' advances add up; reach the width exactly by the fewest letters.
    const std::u16string letters = u"Wmealit.";
    // The text area runs from x = 51 to 240, 189 pixels, so a text of 199 is 10 too wide. The
    // artist and the dash take their share first, and the title has to fill the rest exactly.
    int32_t goal = 199 - font->textWidth(u"Z - ");
    // reach[w] is the shortest text found that is w pixels wide. The flags are kept apart because
    // the empty text is a true answer for width 0.
    std::vector<std::u16string> reach(size_t(goal + 1));
    std::vector<bool> reached(size_t(goal + 1), false);
    reached[0] = true;
    // Widths are taken in rising order and a letter only adds to them, so the text for w is final
    // by the time it is extended.
    for (int32_t w = 0; w < goal; ++w) {
        if (!reached[size_t(w)])
            continue;
        for (char16_t c : letters) {
            int32_t next = w + font->textWidth(std::u16string(1, c));
            // A width is taken when it is new or when this way needs fewer letters; anything
            // beyond the goal is dropped, which also keeps the index in range.
            if (next <= goal && (!reached[size_t(next)] || reach[size_t(next)].size() > reach[size_t(w)].size() + 1)) {
                reached[size_t(next)] = true;
                reach[size_t(next)] = reach[size_t(w)] + c;
            }
        }
    }
    std::u16string title = reach[size_t(goal)];
    // Also catches a goal that was not reached: its title is empty, and the prefix alone is too
    // narrow. It has to stop the test, since storeTag would put "Song" in place of an empty title.
    ASSERT_EQ(font->textWidth(u"Z - " + title), 199) << "no such text in this font";
    storeTag(3, u"Z", title);
    openHistory(phone);

    std::vector<int32_t> offsets;
    // Looks every 100 ms, twice per scroll step, and notes only changes, so the result does not
    // depend on when the first step comes. The starting 0 is left out, and 40 looks end the wait
    // if the row never moves.
    for (int step = 0; step < 40 && offsets.size() < 6; ++step) {
        phone.advance(100);
        int32_t offset = history()->currentScrollOffset();
        if (offsets.empty() ? offset != 0 : offset != offsets.back())
            offsets.push_back(offset);
    }
    EXPECT_EQ(history()->currentScrollOverflow(), 10);
    // 9 still leaves a pixel hidden, so a fourth step goes to 12, past the 10 needed; then the row
    // starts over from 0.
    EXPECT_EQ(offsets, (std::vector<int32_t>{3, 6, 9, 12, 0, 3}));
}

} // namespace
} // namespace harklet::test
