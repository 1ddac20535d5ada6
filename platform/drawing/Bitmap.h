// A bitmap owns its pixels: width x height 0x00RRGGBB values, row by row.
// It stands in for the phone's device-dependent bitmaps; GetObjectW's width and
// height are width() and height().
#pragma once

#include "platform/base/Geometry.h"

#include <memory>
#include <vector>

namespace platform {

class Bitmap {
public:
    Bitmap(int32_t width, int32_t height, Pixel fill = 0);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    Pixel* row(int32_t y) { return pixels_.data() + size_t(y) * size_t(width_); }
    const Pixel* row(int32_t y) const { return pixels_.data() + size_t(y) * size_t(width_); }
    Pixel pixel(int32_t x, int32_t y) const { return row(y)[x]; }
    Rect bounds() const { return {0, 0, width_, height_}; }
    const std::vector<Pixel>& pixels() const { return pixels_; }

private:
    int32_t width_;
    int32_t height_;
    std::vector<Pixel> pixels_;
};

using BitmapHandle = std::unique_ptr<Bitmap>;

// The width and height of a bitmap, as read once after loading (GetObjectW).
struct BitmapSize {
    int32_t width = 0;
    int32_t height = 0;
};
inline BitmapSize sizeOf(const Bitmap* bitmap)
{
    return bitmap ? BitmapSize{bitmap->width(), bitmap->height()} : BitmapSize{};
}

// CreateCompatibleBitmap: a new bitmap of the given size, black.
BitmapHandle createCompatibleBitmap(int32_t width, int32_t height);

} // namespace platform
