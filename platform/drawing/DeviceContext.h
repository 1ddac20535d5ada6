// A device context: where drawing goes (a selected bitmap, or a window's part
// of the display), with the objects selected into it and its clip. Every
// drawing operation of the program goes through one of these.
#pragma once

#include "platform/base/Geometry.h"
#include "platform/drawing/Bitmap.h"
#include "platform/drawing/Font.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// Raster operation of BitBlt; copying is the only one the program uses.
constexpr uint32_t SRCCOPY = 0x00CC0020;

// DrawTextW formats.
constexpr uint32_t DT_LEFT = 0x0;
constexpr uint32_t DT_TOP = 0x0;
constexpr uint32_t DT_CENTER = 0x1;
constexpr uint32_t DT_RIGHT = 0x2;
constexpr uint32_t DT_VCENTER = 0x4;
constexpr uint32_t DT_BOTTOM = 0x8;
constexpr uint32_t DT_WORDBREAK = 0x10;
constexpr uint32_t DT_SINGLELINE = 0x20;
constexpr uint32_t DT_NOCLIP = 0x100;
constexpr uint32_t DT_CALCRECT = 0x400;

constexpr int32_t PS_SOLID = 0;

struct Brush {
    Color color = 0;
};
// CreateSolidBrush.
inline Brush createSolidBrush(Color color) { return Brush{color}; }

struct Pen {
    int32_t style = PS_SOLID;
    int32_t width = 1;
    Color color = 0;
};
// CreatePen.
inline Pen createPen(int32_t style, int32_t width, Color color) { return Pen{style, width, color}; }

// A clip region; the program only uses rectangles (CreateRectRgn).
struct Region {
    Rect rect;
};
inline Region createRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    return Region{{left, top, right, bottom}};
}

class DeviceContext {
public:
    // CreateCompatibleDC: a memory context with no bitmap selected.
    DeviceContext();
    struct Target;
    // GetDC: the context of a window, drawing into its part of the display;
    // `windowTarget` says where that part is each time something is drawn.
    explicit DeviceContext(std::function<Target()> windowTarget);

    // SelectObject for each kind of object; each returns what it replaced.
    Bitmap* selectBitmap(Bitmap* bitmap);
    Font* selectFont(Font* font);
    Pen selectPen(const Pen& pen);
    Bitmap* selectedBitmap() const { return bitmap_; }
    Font* selectedFont() const { return font_; }

    // SetBkColor: the opaque background of text. Returns the previous colour.
    Color setBkColor(Color color);
    Color bkColor() const { return bkColor_; }
    // SetTextColor; the program's text is always black, the platform's own may not be.
    Color setTextColor(Color color);
    // SelectClipRgn; none removes the clip.
    void selectClipRgn(const Region* region);

    // FillRect.
    void fillRect(const Rect& rect, const Brush& brush);
    // BitBlt with SRCCOPY: copies the source's pixels unscaled.
    bool bitBlt(int32_t x, int32_t y, int32_t width, int32_t height, const DeviceContext& source, int32_t sourceX,
                int32_t sourceY, uint32_t rop = SRCCOPY);
    // MoveToEx and LineTo with the selected pen.
    void moveTo(int32_t x, int32_t y);
    void lineTo(int32_t x, int32_t y);
    // DrawTextW: draws in black on the background colour and returns the text's
    // height. With DT_CALCRECT nothing is drawn and rect is set to the text's extent.
    int32_t drawText(std::u16string_view text, Rect& rect, uint32_t format);
    // GetTextMetricsW of the selected font.
    TextMetrics textMetrics() const;

    // Where drawing goes: the bitmap, the position of the context's origin in it
    // and the part of it this context may touch.
    struct Target {
        Bitmap* bitmap = nullptr;
        int32_t originX = 0;
        int32_t originY = 0;
        Rect bounds;
    };
    Target target() const;

private:
    Rect clipInBitmap(const Target& t, const Rect& r) const;
    void plot(const Target& t, const Rect& clip, int32_t x, int32_t y, Pixel p);
    const Font* effectiveFont() const;

    std::function<Target()> windowTarget_;
    Bitmap* bitmap_ = nullptr;
    Font* font_ = nullptr;
    Pen pen_;
    Color bkColor_ = rgb(255, 255, 255);
    Color textColor_ = rgb(0, 0, 0);
    std::optional<Rect> clip_;
    Point position_;
};

using DeviceContextHandle = std::unique_ptr<DeviceContext>;

// CreateCompatibleDC.
inline DeviceContextHandle createCompatibleDC() { return std::make_unique<DeviceContext>(); }

// The font a context draws with when none is selected.
const Font* systemFont();

} // namespace platform
