// Rectangles, points and colours as the phone's drawing services use them.
// Rectangles are half-open for drawing (right and bottom excluded), as on the phone.
#pragma once

#include <algorithm>
#include <cstdint>

namespace platform {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    Rect offset(int32_t dx, int32_t dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
    Rect intersect(const Rect& o) const
    {
        return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A colour value as the phone stores it: 0x00BBGGRR.
using Color = uint32_t;

constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color(r) | (Color(g) << 8) | (Color(b) << 16); }
constexpr uint8_t redOf(Color c) { return c & 0xFF; }
constexpr uint8_t greenOf(Color c) { return (c >> 8) & 0xFF; }
constexpr uint8_t blueOf(Color c) { return (c >> 16) & 0xFF; }

// Pixels are stored as 0x00RRGGBB, the order displays and PNG writers want.
using Pixel = uint32_t;
constexpr Pixel toPixel(Color c) { return (Pixel(redOf(c)) << 16) | (Pixel(greenOf(c)) << 8) | blueOf(c); }
constexpr Color toColor(Pixel p) { return rgb((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }

// The low and high 16-bit halves of a message parameter, read as unsigned.
constexpr uint32_t loWord(uint32_t v) { return v & 0xFFFF; }
constexpr uint32_t hiWord(uint32_t v) { return (v >> 16) & 0xFFFF; }
constexpr uint32_t makeLong(uint32_t lo, uint32_t hi) { return (lo & 0xFFFF) | ((hi & 0xFFFF) << 16); }

} // namespace platform
