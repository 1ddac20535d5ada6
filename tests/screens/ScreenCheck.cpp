/*
 * Builds an expected picture in memory, reads the running program's display back pixel by pixel
 * and reports where the two differ. Pictures are decoded once and kept for the whole test process,
 * and the canvas copies their pixels in, so a later placement covers an earlier one. The canvas
 * methods return the canvas itself, which lets a test chain them. The remaining helpers drive the
 * same program through its input, its clock and its global screen table, so a TestApp must be
 * running when they are called.
 */
#include "tests/screens/ScreenCheck.h"

#include "resources/EmbeddedResources.h"
#include "ui/Screen.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace harklet::test {

using namespace platform;

const Bitmap& picture(int32_t id)
{
    // A map never moves its entries, so a reference handed out earlier stays valid while further
    // pictures are added.
    static std::map<int32_t, BitmapHandle> pictures;
    BitmapHandle& entry = pictures[id];
    if (!entry)
        entry = loadImageResource(&resources::embedded(), id);
    if (!entry) {
        std::fprintf(stderr, "picture %d is missing\n", id);
        std::abort();
    }
    return *entry;
}

ExpectedClient::ExpectedClient(int32_t width, int32_t height) : bitmap_(width, height, WHITE_PIXEL) {}

ExpectedClient& ExpectedClient::place(int32_t id, int32_t x, int32_t y) { return place(picture(id), x, y); }

ExpectedClient& ExpectedClient::place(const Bitmap& source, int32_t x, int32_t y)
{
    for (int32_t sy = 0; sy < source.height(); ++sy)
        for (int32_t sx = 0; sx < source.width(); ++sx) {
            // Each target pixel is checked by itself because x and y may be negative: at x = -200
            // the source columns 0 to 199 are skipped and column 200 lands in canvas column 0.
            int32_t tx = x + sx;
            int32_t ty = y + sy;
            if (tx >= 0 && ty >= 0 && tx < bitmap_.width() && ty < bitmap_.height())
                bitmap_.row(ty)[tx] = source.pixel(sx, sy);
        }
    return *this;
}

ExpectedClient& ExpectedClient::fill(const Rect& rect, Pixel pixel)
{
    // Right and bottom are exclusive, and the clipping keeps the row pointers inside the bitmap.
    Rect r = rect.intersect(bitmap_.bounds());
    for (int32_t y = r.top; y < r.bottom; ++y)
        std::fill(bitmap_.row(y) + r.left, bitmap_.row(y) + r.right, pixel);
    return *this;
}

ExpectedClient& ExpectedClient::softKeys(int32_t leftLabel, int32_t rightLabel)
{
    // On a canvas 294 high the band starts at row 273; a label 15 high then goes to 273 + 10 - 7 =
    // 276, as both halves round down.
    int32_t top = bitmap_.height() - BAND_HEIGHT;
    fill(Rect{0, top, bitmap_.width(), bitmap_.height()}, BAR_PIXEL);
    if (leftLabel != NO_PICTURE)
        place(leftLabel, 10, top + BAND_HEIGHT / 2 - picture(leftLabel).height() / 2);
    if (rightLabel != NO_PICTURE) {
        const Bitmap& label = picture(rightLabel);
        place(rightLabel, bitmap_.width() - 10 - label.width(), top + BAND_HEIGHT / 2 - label.height() / 2);
    }
    return *this;
}

::testing::AssertionResult clientShows(TestApp& phone, const ExpectedClient& expected, const Rect& region)
{
    Rect r = region.intersect(expected.bitmap().bounds());
    int differing = 0;
    std::string first;
    for (int32_t y = r.top; y < r.bottom; ++y)
        for (int32_t x = r.left; x < r.right; ++x) {
            Pixel shown = phone.pixel(x, y);
            Pixel wanted = expected.bitmap().pixel(x, y);
            if (shown == wanted)
                continue;
            // Every difference is counted but only the first is described; rows are scanned from
            // the top, so that is the leftmost one in the topmost differing row.
            if (differing++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "(%d, %d) is %06X, expected %06X", x, y, shown, wanted);
                first = text;
            }
        }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " pixels differ, first " << first;
}

::testing::AssertionResult clientShows(TestApp& phone, const ExpectedClient& expected)
{
    return clientShows(phone, expected, expected.bitmap().bounds());
}

::testing::AssertionResult clientIsPlain(TestApp& phone, const Rect& region, Pixel pixel)
{
    // The region is not clipped here, so callers pass one that lies within the client area.
    for (int32_t y = region.top; y < region.bottom; ++y)
        for (int32_t x = region.left; x < region.right; ++x)
            if (Pixel shown = phone.pixel(x, y); shown != pixel) {
                char text[96];
                std::snprintf(text, sizeof text, "(%d, %d) is %06X, expected %06X", x, y, shown, pixel);
                return ::testing::AssertionFailure() << text;
            }
    return ::testing::AssertionSuccess();
}

void give(TestApp& phone, const std::vector<UserInput>& inputs)
{
    for (const UserInput& input : inputs) {
        if (input.key)
            phone.pressKey(input.key);
        else
            phone.tap(input.x, input.y);
    }
}

CountingMessageScreen& countShowings(ScreenId id)
{
    auto screen = std::make_unique<CountingMessageScreen>(app.instance, app.mainWindow);
    // The reference is taken before the move; the screen table owns the object afterwards, so the
    // counter is usable only while that entry keeps it.
    CountingMessageScreen& counter = *screen;
    EXPECT_EQ(app.screens[size_t(id)], nullptr) << "the entry was in use";
    app.screens[size_t(id)] = std::move(screen);
    return counter;
}

void skipSplash(TestApp& phone)
{
    phone.advance(3000);
    // A failed assertion returns from this helper alone; the calling test goes on.
    ASSERT_EQ(harklet::app.currentScreen, MAIN_MENU_SCREEN);
}

} // namespace harklet::test
