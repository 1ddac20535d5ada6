// The result screen: its two layouts and the no-match picture pixel by pixel,
// the links that a tag has, their keys and taps, the album art or its
// placeholder, and the scrolling of values too long for their place.
#include "tests/screens/ScreenCheck.h"
#include "tests/screens/TestFont.h"

#include "screens/ResultScreen.h"
#include "screens/SmsScreen.h"
#include "tags/Tag.h"
#include "ui/Screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace harklet::test {
namespace {

using namespace platform;

constexpr int32_t BANNER = 144;
constexpr int32_t NO_MATCH_BANNER = 113;
constexpr int32_t NO_MATCH = 124;
constexpr int32_t PLACEHOLDER = 127;
constexpr int32_t GET = 130;
constexpr int32_t RINGTONE = 133, FULL_SONG = 128, WALLPAPER = 137, ID_PICKS = 131, SHARE = 135;
constexpr int32_t BACK_LABEL = 161, NEW_ID_LABEL = 162;

// Displays whose client areas are 240 x 320 and 320 x 214.
constexpr TestAppOptions CLIENT_240_BY_320{.displayWidth = 240, .displayHeight = 346, .settings = {}, .start = true};
constexpr TestAppOptions CLIENT_320_WIDE{.displayWidth = 320, .displayHeight = 240, .settings = {}, .start = true};

TagPointer makeTag(std::string ringer, std::string fullSong, std::string wallpaper, std::string recommend)
{
    auto tag = std::make_shared<Tag>();
    tag->number = 4;
    tag->artist = u"Band";
    tag->trackTitle = u"Song";
    tag->ringerUrl = std::move(ringer);
    tag->fullSongUrl = std::move(fullSong);
    tag->wallpaperUrl = std::move(wallpaper);
    tag->recommendUrl = std::move(recommend);
    return tag;
}

TagPointer allLinks() { return makeTag("http://r", "http://f", "http://w", "http://p"); }

ResultScreen& resultScreen() { return static_cast<ResultScreen&>(*app.screens[RESULT_SCREEN]); }

void showResult(TestApp& phone, TagPointer tag)
{
    switchScreen(RESULT_SCREEN);
    resultScreen().setTag(std::move(tag));
    phone.runUntilIdle();
}

// The bounds of the pixels in the region that are not white (text), or an empty rectangle.
Rect inkBounds(TestApp& phone, const Rect& region)
{
    Rect ink{region.right, region.bottom, region.left, region.top};
    for (int32_t y = region.top; y < region.bottom; ++y)
        for (int32_t x = region.left; x < region.right; ++x)
            if (phone.pixel(x, y) != WHITE_PIXEL) {
                ink.left = std::min(ink.left, x);
                ink.top = std::min(ink.top, y);
                ink.right = std::max(ink.right, x + 1);
                ink.bottom = std::max(ink.bottom, y + 1);
            }
    return ink;
}

// The pictures a narrow client shows below the text block for a tag: the art,
// "get:" and the links in order, the one at `selected` highlighted.
ExpectedClient narrowResult(int32_t width, int32_t height, int32_t art, const std::vector<int32_t>& links,
                            int32_t selected)
{
    ExpectedClient expected(width, height);
    expected.place(BANNER, width / 2 - 320, 0).place(art, 10, 85).place(GET, 133, 85);
    int32_t y = 107;
    for (size_t i = 0; i < links.size(); ++i) {
        expected.place(int32_t(i) == selected ? links[i] + 1 : links[i], 133, y);
        y += picture(links[i]).height();
    }
    expected.softKeys(BACK_LABEL, NEW_ID_LABEL);
    return expected;
}

TEST(ResultScreen, NoMatchPictureBetweenBannerAndBar)
{
    TestApp phone(CLIENT_240_BY_320);
    skipSplash(phone);
    ASSERT_EQ(phone.clientRect(), (Rect{0, 0, 240, 320}));
    showResult(phone, nullptr);
    ExpectedClient expected(240, 320);
    expected.place(NO_MATCH_BANNER, -200, 0).place(NO_MATCH, 28, 112).softKeys(BACK_LABEL, NEW_ID_LABEL);
    EXPECT_TRUE(clientShows(phone, expected));
    // Without a song the body takes no keys and no taps.
    give(phone, {key(VK_DOWN), key(VK_RETURN), tapAt(140, 110)});
    EXPECT_EQ(app.currentScreen, RESULT_SCREEN);
    EXPECT_TRUE(clientShows(phone, expected));
}

TEST(ResultScreen, LinksFollowTheTableWithAbsentOnesLeftOut)
{
    struct Case {
        const char* what;
        TagPointer tag;
        std::vector<int32_t> links;
    };
    const Case cases[] = {
        {"all four", allLinks(), {RINGTONE, FULL_SONG, WALLPAPER, ID_PICKS, SHARE}},
        {"empty and null", makeTag("", "null", "", "null"), {SHARE}},
        {"null is case-sensitive", makeTag("NULL", "", "", ""), {RINGTONE, SHARE}},
        {"full song and ID Picks", makeTag("", "http://f", "null", "http://p"), {FULL_SONG, ID_PICKS, SHARE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestApp phone(CLIENT_240_BY_320);
        skipSplash(phone);
        showResult(phone, c.tag);
        EXPECT_TRUE(clientShows(phone, narrowResult(240, 320, PLACEHOLDER, c.links, 0), Rect{0, 81, 240, 320}));
        EXPECT_EQ(resultScreen().currentLinkCount(), int32_t(c.links.size()));
    }
}

TEST(ResultScreen, NarrowTextBlockAndLinkRectangles)
{
    TestApp phone;
    skipSplash(phone);
    showResult(phone, allLinks());
    EXPECT_TRUE(clientShows(phone,
                            narrowResult(240, 294, PLACEHOLDER, {RINGTONE, FULL_SONG, WALLPAPER, ID_PICKS, SHARE}, 0),
                            Rect{0, 0, 240, 40}));
    // "Artist:" right-aligned against x 47, the value from x 58, in rows 40-59 and 60-80.
    Rect artistLabel = inkBounds(phone, {0, 40, 58, 60});
    Rect artistValue = inkBounds(phone, {48, 40, 240, 60});
    Rect trackLabel = inkBounds(phone, {0, 60, 58, 81});
    Rect trackValue = inkBounds(phone, {48, 60, 240, 81});
    EXPECT_LE(artistLabel.right, 47);
    EXPECT_GE(artistLabel.right, 44);
    EXPECT_GE(artistValue.left, 58);
    EXPECT_LE(artistValue.left, 60);
    EXPECT_LE(trackLabel.right, 47);
    EXPECT_GE(trackValue.left, 58);
    EXPECT_LE(trackValue.left, 60);
    EXPECT_GE(trackValue.top, 60);
    // The values stand at the top of their rows (no single-line format), the labels centred.
    EXPECT_LT(artistValue.top, artistLabel.top);

    const Rect rects[] = {
        {133, 107, 220, 129}, {133, 129, 220, 151}, {133, 151, 220, 173}, {133, 173, 220, 195}, {133, 194, 220, 216}};
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_EQ(resultScreen().linkRect(i), rects[i]) << i;
}

TEST(ResultScreen, WideLayoutPutsTheLinksAtTheRightEdge)
{
    TestApp phone(CLIENT_320_WIDE);
    skipSplash(phone);
    Rect client = phone.clientRect();
    ASSERT_EQ(client.right, 320);
    showResult(phone, makeTag("http://r", "", "", ""));
    ExpectedClient expected(320, client.bottom);
    expected.place(BANNER, -160, 0)
        .place(PLACEHOLDER, 10, 85)
        .place(GET, 220, 55)
        .place(RINGTONE + 1, 220, 77)
        .place(SHARE, 220, 99)
        .softKeys(BACK_LABEL, NEW_ID_LABEL);
    EXPECT_TRUE(clientShows(phone, expected, Rect{0, 81, 320, client.bottom}));
    EXPECT_TRUE(clientShows(phone, expected, Rect{215, 40, 320, 81}));
    // The text block ends at 215: the value column is 53 to 215.
    EXPECT_GE(inkBounds(phone, {44, 40, 215, 60}).left, 53);
    EXPECT_EQ(resultScreen().linkRect(0), (Rect{220, 77, 307, 99}));
}

TEST(ResultScreen, ArrowKeysWrapAroundThePresentLinks)
{
    struct Case {
        std::vector<uint32_t> keys;
        int32_t selected;
    };
    const Case cases[] = {
        {{VK_DOWN, VK_DOWN}, 2},
        {{VK_DOWN, VK_DOWN, VK_DOWN}, 0},
        {{VK_UP}, 2},
        {{VK_UP, VK_UP, VK_DOWN}, 2},
    };
    for (const auto& c : cases) {
        TestApp phone;
        skipSplash(phone);
        showResult(phone, makeTag("http://r", "", "", "http://p")); // Ringtone, ID Picks, Share ID
        for (uint32_t k : c.keys)
            phone.pressKey(k);
        EXPECT_EQ(resultScreen().currentSelectedLink(), c.selected);
        std::vector<int32_t> links = {RINGTONE, ID_PICKS, SHARE};
        EXPECT_TRUE(clientShows(phone, narrowResult(240, 294, PLACEHOLDER, links, c.selected), Rect{0, 81, 240, 294}));
    }
}

// A browser that writes its one argument to a file.
struct FakeBrowser {
    TempFolder folder;
    std::filesystem::path script = folder.path() / "browser.sh";
    std::filesystem::path output = folder.path() / "address";
    FakeBrowser()
    {
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << output.string() << ".part && mv "
                              << output.string() << ".part " << output.string() << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string settings() const
    {
        return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"browserPath\"=\"" + script.string() + "\"\n";
    }
    std::string address() const
    {
        for (int i = 0; i < 6000 && !std::filesystem::exists(output); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(output);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST(ResultScreen, ActivatingALinkOpensItsAddressOrTheSharing)
{
    struct Case {
        const char* what;
        std::vector<UserInput> inputs;
        std::string address; // empty: the share link
    };
    const Case cases[] = {
        {"Enter on the first", {key(VK_RETURN)}, "http://f?a=1&b=2"},
        {"tap on the first's bottom right corner", {tapAt(220, 129)}, "http://f?a=1&b=2"},
        {"Enter on the second", {key(VK_DOWN), key(VK_RETURN)}, ""},
        {"tap on the share link", {tapAt(140, 140)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBrowser browser;
        TestApp phone({.settings = browser.settings()});
        skipSplash(phone);
        pushHistory(MAIN_MENU_SCREEN);
        showResult(phone, makeTag("", "http://f?a=1&b=2", "", "null")); // Full song, Share ID
        give(phone, c.inputs);
        if (!c.address.empty()) {
            EXPECT_EQ(browser.address(), c.address);
            EXPECT_EQ(app.currentScreen, RESULT_SCREEN);
            continue;
        }
        EXPECT_EQ(app.currentScreen, SMS_SCREEN);
        ASSERT_EQ(app.historyTop, 1);
        EXPECT_EQ(app.history[1], RESULT_SCREEN);
        EXPECT_EQ(static_cast<SmsScreen&>(*app.screens[SMS_SCREEN]).currentTag(), resultScreen().currentTag());
        EXPECT_FALSE(std::filesystem::exists(browser.output));
    }
}

TEST(ResultScreen, SoftKeysGoBackOrStartANewIdentification)
{
    struct Case {
        uint32_t key;
        ScreenId current;
        ScreenId pushed; // NO_SCREEN: nothing pushed
    };
    const Case cases[] = {
        {VK_ESCAPE, HELP_SCREEN, NO_SCREEN},  {VK_LEFT, HELP_SCREEN, NO_SCREEN},
        {VK_F1, HELP_SCREEN, NO_SCREEN},      {1, HELP_SCREEN, NO_SCREEN},
        {0x5B, HELP_SCREEN, NO_SCREEN},       {VK_F2, LISTENING_SCREEN, RESULT_SCREEN},
        {2, LISTENING_SCREEN, RESULT_SCREEN}, {0x5C, LISTENING_SCREEN, RESULT_SCREEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TestApp phone;
        skipSplash(phone);
        pushHistory(HELP_SCREEN);
        showResult(phone, allLinks());
        phone.pressKey(c.key);
        EXPECT_EQ(app.currentScreen, c.current);
        if (c.pushed == NO_SCREEN) {
            EXPECT_EQ(app.historyTop, -1);
        } else {
            ASSERT_EQ(app.historyTop, 1);
            EXPECT_EQ(app.history[1], c.pushed);
        }
    }
}

TEST(ResultScreen, AlbumArtFromTheTagsFileOrThePlaceholder)
{
    struct Case {
        const char* what;
        std::optional<std::filesystem::path> art;
        bool placeholder;
    };
    const std::filesystem::path empty = std::filesystem::temp_directory_path() / "harklet-empty.jpg";
    std::ofstream{empty};
    const Case cases[] = {
        {"a JPEG", std::filesystem::path(HARKLET_RESULT_ART), false},
        {"a file of 0 bytes", empty, true},
        {"no file", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestApp phone;
        skipSplash(phone);
        if (c.art)
            std::filesystem::copy_file(*c.art, phone.dataFolder() / "data" / "4.jpg");
        showResult(phone, makeTag("", "", "", ""));
        if (c.placeholder) {
            EXPECT_TRUE(clientShows(phone, narrowResult(240, 294, PLACEHOLDER, {SHARE}, 0), Rect{0, 81, 240, 294}));
        } else {
            // The 60 x 50 picture in its own red at (10, 85), unscaled, white around it.
            Pixel inside = phone.pixel(40, 110);
            EXPECT_NEAR(int((inside >> 16) & 0xFF), 200, 6);
            EXPECT_NEAR(int(inside & 0xFF), 40, 6);
            EXPECT_NE(phone.pixel(10, 85), WHITE_PIXEL);
            EXPECT_NE(phone.pixel(69, 134), WHITE_PIXEL);
            EXPECT_EQ(phone.pixel(70, 110), WHITE_PIXEL);
            EXPECT_EQ(phone.pixel(40, 135), WHITE_PIXEL);
        }
    }
    std::filesystem::remove(empty);
}

TEST(ResultScreen, ReplacedTagIsReleased)
{
    TestApp phone;
    skipSplash(phone);
    TagPointer first = allLinks();
    std::weak_ptr<Tag> watch = first;
    showResult(phone, std::move(first));
    showResult(phone, nullptr);
    EXPECT_TRUE(watch.expired());
}

// Samples an offset after every step of the clock and returns the largest seen.
template <typename Read>
int32_t largestOffset(TestApp& phone, int64_t milliseconds, Read read)
{
    int32_t largest = 0;
    for (int64_t t = 0; t < milliseconds; t += 100) {
        phone.advance(100);
        largest = std::max(largest, read());
    }
    return largest;
}

TEST(ResultScreen, LongValuesScrollInsideTheirPlace)
{
    TestFont font;
    ASSERT_TRUE(font.usable()) << "no " << TestFont::FILE;
    TestApp phone;
    skipSplash(phone);
    auto tag = allLinks();
    tag->artist = u"An artist whose name is far too long";
    tag->trackTitle = u"A track title that is very much too long to fit in its place, even twice";
    // On the 240-pixel layout a value's place runs from 240 / 5 + 10 to 240.
    constexpr int32_t PLACE_WIDTH = 240 - (240 / 5 + 10);
    const int32_t artistOverflow = font.width(tag->artist) - PLACE_WIDTH;
    const int32_t trackOverflow = font.width(tag->trackTitle) - PLACE_WIDTH;
    // The track title must still be scrolling when the artist's pass ends, so
    // that no pause of its own holds up the artist's steps.
    ASSERT_GT(trackOverflow, 2 * artistOverflow);
    const int64_t shown = phone.backend().now();
    showResult(phone, tag);
    ResultScreen& screen = resultScreen();
    EXPECT_EQ(screen.currentArtistOverflow(), artistOverflow);
    EXPECT_EQ(screen.currentTrackOverflow(), trackOverflow);

    // 100 ms after the showing both pause timers are due, and each handler
    // holds the window for 1 s; the artist's first step comes right after,
    // then one every 200 ms, 3 pixels each, until the offset has passed the
    // overflow. 1 s after that last step it is back at 0, for good.
    const int64_t firstStep = 100 + 1000 + 1000;
    const int32_t steps = artistOverflow / 3 + 1;
    const int64_t lastStep = firstStep + (steps - 1) * 200;
    auto expectedArtist = [&](int64_t t) {
        if (t < firstStep || t >= lastStep + 1000)
            return 0;
        return 3 * int32_t(1 + std::min<int64_t>((t - firstStep) / 200, steps - 1));
    };
    bool leftOfValueClean = true;
    int32_t artistMost = 0;
    while (phone.backend().now() - shown < lastStep + 5000) {
        phone.advance(100);
        int64_t t = phone.backend().now() - shown;
        // Right after a pause handler's wait the clock has moved on while the
        // step that is now due has not run yet; every other sample is exact.
        if (t != firstStep) {
            ASSERT_EQ(screen.currentArtistOffset(), expectedArtist(t)) << "at " << t << " ms";
        }
        artistMost = std::max(artistMost, screen.currentArtistOffset());
        if (screen.currentTrackOffset() > 0 && inkBounds(phone, {48, 60, 58, 81}).right > 48)
            leftOfValueClean = false;
    }
    EXPECT_EQ(artistMost, 3 * steps);
    EXPECT_TRUE(leftOfValueClean) << "the shifted value is clipped to its place";
    int32_t trackMost = largestOffset(phone, 60000, [&] { return screen.currentTrackOffset(); });
    EXPECT_EQ(trackMost, 3 * (trackOverflow / 3 + 1));

    // A later visit: the artist stays still, the track title scrolls again.
    switchScreen(MAIN_MENU_SCREEN);
    showResult(phone, tag);
    EXPECT_EQ(largestOffset(phone, 30000, [&] { return screen.currentArtistOffset(); }), 0);
    switchScreen(MAIN_MENU_SCREEN);
    showResult(phone, tag);
    EXPECT_EQ(largestOffset(phone, 30000, [&] { return screen.currentTrackOffset(); }), trackMost);
}

TEST(ResultScreen, ValuesThatFitStayStillWhileTheirTimersCycle)
{
    TestApp phone;
    skipSplash(phone);
    showResult(phone, allLinks());
    Rect before = inkBounds(phone, {48, 40, 240, 81});
    EXPECT_LE(resultScreen().currentTrackOverflow(), 0);
    int32_t most = largestOffset(phone, 10000, [&] { return resultScreen().currentTrackOffset(); });
    EXPECT_EQ(most, 3) << "one step, then the pause";
    EXPECT_EQ(inkBounds(phone, {48, 40, 240, 81}), before);
}

} // namespace
} // namespace harklet::test
