#include "platform/drawing/DeviceContext.h"

#include "platform/text/Utf.h"

#include <cstdlib>
#include <cstring>

namespace platform {

DeviceContext::DeviceContext() = default;
DeviceContext::DeviceContext(std::function<Target()> windowTarget) : windowTarget_(std::move(windowTarget)) {}

Bitmap* DeviceContext::selectBitmap(Bitmap* bitmap)
{
    Bitmap* previous = bitmap_;
    bitmap_ = bitmap;
    return previous;
}

Font* DeviceContext::selectFont(Font* font)
{
    Font* previous = font_;
    font_ = font;
    return previous;
}

Pen DeviceContext::selectPen(const Pen& pen)
{
    Pen previous = pen_;
    pen_ = pen;
    return previous;
}

Color DeviceContext::setBkColor(Color color)
{
    Color previous = bkColor_;
    bkColor_ = color;
    return previous;
}

Color DeviceContext::setTextColor(Color color)
{
    Color previous = textColor_;
    textColor_ = color;
    return previous;
}

void DeviceContext::selectClipRgn(const Region* region)
{
    if (region)
        clip_ = region->rect;
    else
        clip_.reset();
}

DeviceContext::Target DeviceContext::target() const
{
    if (windowTarget_)
        return windowTarget_();
    if (!bitmap_)
        return {};
    return {bitmap_, 0, 0, bitmap_->bounds()};
}

// A rectangle in the context's coordinates, clipped and moved into the bitmap's.
Rect DeviceContext::clipInBitmap(const Target& t, const Rect& r) const
{
    Rect logical = clip_ ? r.intersect(*clip_) : r;
    return logical.offset(t.originX, t.originY).intersect(t.bounds);
}

namespace {

// Fills an area of the bitmap that lies inside it. One row is filled, the
// others are copies of it: copying runs at memory speed.
void fillArea(Bitmap& bitmap, const Rect& area, Pixel p)
{
    if (area.empty())
        return;
    Pixel* first = bitmap.row(area.top) + area.left;
    std::fill(first, first + area.width(), p);
    for (int32_t y = area.top + 1; y < area.bottom; ++y)
        std::memcpy(bitmap.row(y) + area.left, first, size_t(area.width()) * sizeof(Pixel));
}

} // namespace

void DeviceContext::fillRect(const Rect& rect, const Brush& brush)
{
    Target t = target();
    if (!t.bitmap)
        return;
    Rect area = clipInBitmap(t, rect);
    if (area.empty())
        return;
    fillArea(*t.bitmap, area, toPixel(brush.color));
}

bool DeviceContext::bitBlt(int32_t x, int32_t y, int32_t width, int32_t height, const DeviceContext& source,
                           int32_t sourceX, int32_t sourceY, uint32_t rop)
{
    if (rop != SRCCOPY)
        return false;
    Target dst = target();
    Target src = source.target();
    if (!dst.bitmap || !src.bitmap)
        return false;
    // The source part that exists, expressed in destination coordinates.
    Rect sourceArea = Rect{sourceX, sourceY, sourceX + width, sourceY + height}
                          .offset(src.originX, src.originY)
                          .intersect(src.bounds)
                          .offset(-src.originX - sourceX + x, -src.originY - sourceY + y);
    Rect area = clipInBitmap(dst, Rect{x, y, x + width, y + height}.intersect(sourceArea));
    if (area.empty())
        return true;
    int32_t dx = (sourceX + src.originX) - (x + dst.originX);
    int32_t dy = (sourceY + src.originY) - (y + dst.originY);
    size_t count = size_t(area.width()) * sizeof(Pixel);
    auto copyRow = [&](int32_t row) {
        std::memmove(dst.bitmap->row(row) + area.left, src.bitmap->row(row + dy) + area.left + dx, count);
    };
    // Within one bitmap, rows are copied in the order that never reads a row already overwritten.
    if (dst.bitmap == src.bitmap && dy < 0) {
        for (int32_t row = area.bottom - 1; row >= area.top; --row)
            copyRow(row);
    } else {
        for (int32_t row = area.top; row < area.bottom; ++row)
            copyRow(row);
    }
    return true;
}

void DeviceContext::moveTo(int32_t x, int32_t y) { position_ = {x, y}; }

void DeviceContext::plot(const Target& t, const Rect& clip, int32_t x, int32_t y, Pixel p)
{
    int32_t half = (pen_.width - 1) / 2;
    for (int32_t py = y - half; py < y - half + std::max(pen_.width, 1); ++py)
        for (int32_t px = x - half; px < x - half + std::max(pen_.width, 1); ++px) {
            int32_t bx = px + t.originX, by = py + t.originY;
            if (bx >= clip.left && bx < clip.right && by >= clip.top && by < clip.bottom)
                t.bitmap->row(by)[bx] = p;
        }
}

void DeviceContext::lineTo(int32_t x, int32_t y)
{
    Target t = target();
    Point from = position_;
    position_ = {x, y};
    if (!t.bitmap)
        return;
    Rect clip = clip_ ? clip_->offset(t.originX, t.originY).intersect(t.bounds) : t.bounds;
    Pixel p = toPixel(pen_.color);
    // Bresenham; like the phone's LineTo, the end point itself is not drawn.
    int32_t dx = std::abs(x - from.x), sx = from.x < x ? 1 : -1;
    int32_t dy = -std::abs(y - from.y), sy = from.y < y ? 1 : -1;
    int32_t err = dx + dy;
    int32_t cx = from.x, cy = from.y;
    while (cx != x || cy != y) {
        plot(t, clip, cx, cy, p);
        int32_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            cx += sx;
        }
        if (e2 <= dx) {
            err += dx;
            cy += sy;
        }
    }
}

const Font* systemFont()
{
    static FontHandle font = createFontIndirect(LogFont{});
    return font.get();
}

const Font* DeviceContext::effectiveFont() const { return font_ ? font_ : systemFont(); }

TextMetrics DeviceContext::textMetrics() const
{
    const Font* font = effectiveFont();
    return font ? font->metrics() : TextMetrics{};
}

namespace {

// A line of text: code points [begin, end) of the text and their width.
struct Line {
    size_t begin = 0;
    size_t end = 0;
    int32_t width = 0;
};

bool isBreakSpace(char32_t c) { return c == U' ' || c == U'\t'; }
bool isLineEnd(char32_t c) { return c == U'\n' || c == U'\r'; }

// Splits text into lines: at line ends unless single-line, and at word
// boundaries to fit maxWidth when word-breaking. A word wider than the line
// stands alone on its line and is clipped. advance[i] is the width of code point i.
std::vector<Line> layoutLines(const std::u32string& text, const std::vector<int32_t>& advance, uint32_t format,
                              int32_t maxWidth)
{
    std::vector<Line> lines;
    auto width = [&](size_t from, size_t to) {
        int32_t w = 0;
        for (size_t i = from; i < to; ++i)
            w += advance[i];
        return w;
    };
    auto addParagraph = [&](size_t from, size_t to) {
        if (!(format & DT_WORDBREAK)) {
            lines.push_back({from, to, width(from, to)});
            return;
        }
        size_t start = from;
        while (true) {
            // Whole words are taken while they fit; the spaces after the last one are dropped.
            size_t end = start, next = start, scan = start;
            int32_t lineWidth = 0, fitted = 0;
            while (scan < to) {
                size_t wordEnd = scan;
                int32_t wordWidth = 0;
                while (wordEnd < to && !isBreakSpace(text[wordEnd]))
                    wordWidth += advance[wordEnd++];
                if (end != start && lineWidth + wordWidth > maxWidth)
                    break;
                lineWidth += wordWidth;
                fitted = lineWidth;
                end = wordEnd;
                size_t spaceEnd = wordEnd;
                while (spaceEnd < to && isBreakSpace(text[spaceEnd]))
                    lineWidth += advance[spaceEnd++];
                next = scan = spaceEnd;
                if (fitted > maxWidth)
                    break;
            }
            lines.push_back({start, end, fitted});
            if (next >= to)
                break;
            start = next;
        }
    };
    if (format & DT_SINGLELINE) {
        addParagraph(0, text.size());
        return lines;
    }
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isLineEnd(text[i])) {
            addParagraph(start, i);
            if (i < text.size() && text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
                ++i;
            start = i + 1;
        }
    }
    return lines;
}

// Blends one glyph's coverage in the ink colour onto the bitmap, within clip.
void blendGlyph(Bitmap& bitmap, const Glyph& g, int32_t x, int32_t y, const Rect& clip, Pixel ink)
{
    int32_t x0 = std::max(x, clip.left), x1 = std::min(x + g.width, clip.right);
    int32_t y0 = std::max(y, clip.top), y1 = std::min(y + g.height, clip.bottom);
    uint32_t ir = (ink >> 16) & 0xFF, ig = (ink >> 8) & 0xFF, ib = ink & 0xFF;
    for (int32_t by = y0; by < y1; ++by) {
        Pixel* row = bitmap.row(by);
        const uint8_t* cov = g.coverage.data() + size_t(by - y) * size_t(g.width) - x;
        for (int32_t bx = x0; bx < x1; ++bx) {
            uint32_t a = cov[bx];
            if (a == 0)
                continue;
            if (a == 255) {
                row[bx] = ink;
                continue;
            }
            Pixel d = row[bx];
            auto mix = [a](uint32_t dc, uint32_t sc) { return (sc * a + dc * (255 - a) + 127) / 255; };
            row[bx] = (mix((d >> 16) & 0xFF, ir) << 16) | (mix((d >> 8) & 0xFF, ig) << 8) | mix(d & 0xFF, ib);
        }
    }
}

} // namespace

int32_t DeviceContext::drawText(std::u16string_view text, Rect& rect, uint32_t format)
{
    const Font* font = effectiveFont();
    if (!font)
        return 0;
    const TextMetrics& m = font->metrics();
    std::u32string codePoints = codePointsOf(text);
    std::vector<const Glyph*> glyphs(codePoints.size());
    std::vector<int32_t> advance(codePoints.size());
    for (size_t i = 0; i < codePoints.size(); ++i) {
        glyphs[i] = &font->glyph(codePoints[i]);
        advance[i] = glyphs[i]->advance;
    }
    std::vector<Line> lines = layoutLines(codePoints, advance, format, rect.width());
    int32_t textHeight = int32_t(lines.size()) * m.height;

    if (format & DT_CALCRECT) {
        int32_t widest = 0;
        for (const Line& l : lines)
            widest = std::max(widest, l.width);
        rect.right = rect.left + widest;
        rect.bottom = rect.top + textHeight;
        return textHeight;
    }

    Target t = target();
    if (!t.bitmap)
        return textHeight;
    Rect clip = clipInBitmap(t, (format & DT_NOCLIP) ? t.bounds.offset(-t.originX, -t.originY) : rect);

    // Vertical placement applies to single lines only; otherwise text starts at the top.
    int32_t y = rect.top;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            y = rect.top + (rect.height() - m.height) / 2;
        else if (format & DT_BOTTOM)
            y = rect.bottom - m.height;
    }
    Pixel background = toPixel(bkColor_);
    Pixel ink = toPixel(textColor_);
    for (const Line& line : lines) {
        int32_t x = rect.left;
        if (format & DT_CENTER)
            x = rect.left + (rect.width() - line.width) / 2;
        else if (format & DT_RIGHT)
            x = rect.right - line.width;

        // The text's cell is filled with the background colour first: text is opaque.
        fillArea(*t.bitmap, Rect{x, y, x + line.width, y + m.height}.offset(t.originX, t.originY).intersect(clip),
                 background);

        int32_t penX = x + t.originX;
        int32_t baseline = y + m.ascent + t.originY;
        for (size_t i = line.begin; i < line.end; ++i) {
            const Glyph& g = *glyphs[i];
            blendGlyph(*t.bitmap, g, penX + g.left, baseline - g.top, clip, ink);
            penX += g.advance;
        }
        y += m.height;
    }
    return textHeight;
}

} // namespace platform
