// Drawing on small bitmaps: unscaled copies with clipping, fills within a clip
// region, and the text formats the screens use.
#include "platform/drawing/DeviceContext.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

constexpr Pixel WHITE_PIXEL = 0xFFFFFF;
constexpr Pixel BLACK_PIXEL = 0x000000;

struct Surface {
    Surface(int32_t w, int32_t h, Pixel fill = WHITE_PIXEL) : bitmap(w, h, fill) { dc.selectBitmap(&bitmap); }
    Bitmap bitmap;
    DeviceContext dc;
};

// The columns and rows that hold any non-white pixel, as a rectangle.
Rect inkBounds(const Bitmap& b)
{
    Rect r{b.width(), b.height(), 0, 0};
    for (int32_t y = 0; y < b.height(); ++y)
        for (int32_t x = 0; x < b.width(); ++x)
            if (b.pixel(x, y) != WHITE_PIXEL) {
                r.left = std::min(r.left, x);
                r.top = std::min(r.top, y);
                r.right = std::max(r.right, x + 1);
                r.bottom = std::max(r.bottom, y + 1);
            }
    return r;
}

TEST(Drawing, BitBltCopiesUnscaledAndAWideImageShowsItsMiddle)
{
    // A 640-column picture whose every column holds its own index.
    Surface image(640, 2);
    for (int32_t x = 0; x < 640; ++x)
        image.bitmap.row(0)[x] = image.bitmap.row(1)[x] = Pixel(x);
    Surface screen(240, 4);
    screen.dc.bitBlt(120 - 320, 1, 640, 2, image.dc, 0, 0, SRCCOPY);
    EXPECT_EQ(screen.bitmap.pixel(0, 1), Pixel(200));
    EXPECT_EQ(screen.bitmap.pixel(239, 2), Pixel(439));
    EXPECT_EQ(screen.bitmap.pixel(5, 0), WHITE_PIXEL) << "nothing outside the copied rows";
    EXPECT_EQ(screen.bitmap.pixel(5, 3), WHITE_PIXEL);
}

TEST(Drawing, OverlappingCopyWithinOneBitmapKeepsTheSource)
{
    Surface s(4, 4);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            s.bitmap.row(y)[x] = Pixel(y * 4 + x);
    s.dc.bitBlt(1, 1, 3, 3, s.dc, 0, 0);
    for (int32_t y = 1; y < 4; ++y)
        for (int32_t x = 1; x < 4; ++x)
            EXPECT_EQ(s.bitmap.pixel(x, y), Pixel((y - 1) * 4 + (x - 1)));
}

TEST(Drawing, FillStaysInsideTheClipRegion)
{
    Surface s(10, 10);
    Region clip = createRectRgn(2, 3, 6, 8);
    s.dc.selectClipRgn(&clip);
    s.dc.fillRect(Rect{0, 0, 10, 10}, createSolidBrush(rgb(0, 0, 0)));
    EXPECT_EQ(inkBounds(s.bitmap), (Rect{2, 3, 6, 8}));
    s.dc.selectClipRgn(nullptr);
    s.dc.fillRect(Rect{9, 9, 10, 10}, createSolidBrush(rgb(0, 0, 0)));
    EXPECT_EQ(s.bitmap.pixel(9, 9), BLACK_PIXEL);
}

TEST(Drawing, ColoursAreStoredAsOnThePhoneAndShownAsRgb)
{
    Surface s(1, 1);
    s.dc.fillRect(Rect{0, 0, 1, 1}, createSolidBrush(0x00C07700)); // the product's blue, RGB(0, 119, 192)
    EXPECT_EQ(s.bitmap.pixel(0, 0), 0x0077C0u);
}

TEST(Drawing, LinesLeaveOutTheirEndPoint)
{
    Surface s(10, 10);
    s.dc.selectPen(createPen(PS_SOLID, 1, rgb(0, 0, 0)));
    s.dc.moveTo(1, 5);
    s.dc.lineTo(8, 5);
    EXPECT_EQ(inkBounds(s.bitmap), (Rect{1, 5, 8, 6}));
}

TEST(Text, DefaultFontAndHeightSixteenMeasureSixteenPixels)
{
    for (int32_t height : {0, 16}) {
        FontHandle font = createFontIndirect(LogFont{.height = height, .faceName = {}});
        ASSERT_TRUE(font) << "a sans-serif face is installed";
        EXPECT_EQ(font->metrics().height, 16);
        EXPECT_EQ(font->metrics().ascent + font->metrics().descent, 16);
    }
}

TEST(Text, FormatsPlaceTheTextAsTheScreensExpect)
{
    FontHandle font = createFontIndirect(LogFont{});
    ASSERT_TRUE(font);
    struct Case {
        uint32_t format;
        bool centredHorizontally;
        bool centredVertically;
        bool right;
    };
    // Vertical centring needs the single-line flag; without it the text starts at the top.
    const Case cases[] = {
        {DT_LEFT, false, false, false},
        {DT_VCENTER, false, false, false},
        {DT_CENTER | DT_VCENTER, true, false, false},
        {DT_CENTER | DT_VCENTER | DT_SINGLELINE, true, true, false},
        {DT_RIGHT | DT_VCENTER | DT_SINGLELINE, false, true, true},
    };
    for (const Case& c : cases) {
        Surface s(200, 60);
        s.dc.selectFont(font.get());
        s.dc.setBkColor(rgb(200, 200, 200)); // shows the text's opaque cell
        Rect r{10, 10, 190, 50};
        s.dc.drawText(u"Hello", r, c.format);
        Rect ink = inkBounds(s.bitmap);
        int32_t width = font->textWidth(u"Hello");
        SCOPED_TRACE(c.format);
        if (c.centredHorizontally) {
            EXPECT_EQ(ink.left, 10 + (180 - width) / 2);
        } else if (c.right) {
            EXPECT_EQ(ink.right, 190);
        } else {
            EXPECT_EQ(ink.left, 10);
        }
        EXPECT_EQ(ink.height(), 16);
        if (c.centredVertically)
            EXPECT_EQ(ink.top, 10 + (40 - 16) / 2) << "the opaque background fills the whole line";
        else
            EXPECT_EQ(ink.top, 10);
    }
}

TEST(Text, OpaqueBackgroundWordBreakAndMeasuring)
{
    FontHandle font = createFontIndirect(LogFont{});
    ASSERT_TRUE(font);
    Surface s(100, 100);
    s.dc.selectFont(font.get());
    s.dc.setBkColor(rgb(255, 252, 0));
    Rect r{0, 0, 100, 100};
    std::u16string text = u"one two three four five six seven eight";
    Rect measured = r;
    int32_t height = s.dc.drawText(text, measured, DT_WORDBREAK | DT_CALCRECT);
    EXPECT_EQ(inkBounds(s.bitmap), (Rect{100, 100, 0, 0})) << "measuring draws nothing";
    EXPECT_GT(height, 16) << "the text wraps onto more than one line";
    EXPECT_EQ(height % 16, 0);
    EXPECT_LE(measured.right, 100);

    s.dc.drawText(text, r, DT_WORDBREAK);
    EXPECT_EQ(s.bitmap.pixel(0, 0), 0xFFFC00u) << "text is drawn on its background colour";
    EXPECT_EQ(s.bitmap.pixel(0, height - 1), 0xFFFC00u);
    EXPECT_EQ(s.bitmap.pixel(0, height), WHITE_PIXEL);

    // Text is clipped to its rectangle: what does not fit is not shown.
    Surface small(100, 100);
    small.dc.selectFont(font.get());
    Rect box{0, 0, 100, 20};
    small.dc.drawText(text, box, DT_WORDBREAK);
    EXPECT_LE(inkBounds(small.bitmap).bottom, 20);
}

TEST(Text, LineBreaksInTheTextStartNewLines)
{
    FontHandle font = createFontIndirect(LogFont{});
    ASSERT_TRUE(font);
    Surface s(200, 100);
    s.dc.selectFont(font.get());
    Rect r{0, 0, 200, 100};
    EXPECT_EQ(s.dc.drawText(u"a\r\nb\r\nc", r, DT_WORDBREAK | DT_CALCRECT), 48);
    r = {0, 0, 200, 100};
    EXPECT_EQ(s.dc.drawText(u"a\r\nb", r, DT_SINGLELINE | DT_CALCRECT), 16);
}

} // namespace
