// Fonts made from a logical-font description (CreateFontIndirectW), found with
// fontconfig and rasterised by FreeType with anti-aliasing. Glyphs are cached per
// face and size, so repainting the same text rasterises nothing new.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Values of the logical-font fields that the program uses.
constexpr int32_t FW_NORMAL = 400;
constexpr int32_t FW_BOLD = 700;
constexpr uint8_t DEFAULT_CHARSET = 1;
constexpr uint8_t CLEARTYPE_QUALITY = 5;
constexpr uint8_t VARIABLE_PITCH = 0x02;
constexpr uint8_t FF_ROMAN = 0x10;
constexpr uint8_t FF_SWISS = 0x20;
constexpr uint8_t FF_MODERN = 0x30;

// The logical-font description. A height of 0 is the platform's default size,
// whose text-metrics height is 16 pixels; a positive height is the cell height
// (ascent + descent), a negative one the character height without internal leading.
struct LogFont {
    int32_t height = 0;
    int32_t weight = FW_NORMAL;
    uint8_t charSet = DEFAULT_CHARSET;
    uint8_t quality = CLEARTYPE_QUALITY;
    uint8_t pitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    std::u16string faceName;
};

constexpr int32_t DEFAULT_FONT_CELL_HEIGHT = 16;

// GetTextMetricsW, the fields the program reads.
struct TextMetrics {
    int32_t height = 0;
    int32_t ascent = 0;
    int32_t descent = 0;
    int32_t averageCharWidth = 0;
};

struct Glyph {
    int32_t left = 0; // from the pen position to the bitmap's first column
    int32_t top = 0;  // from the baseline up to the bitmap's first row
    int32_t width = 0;
    int32_t height = 0;
    int32_t advance = 0; // whole pixels
    std::vector<uint8_t> coverage;
};

class FontFace;

class Font {
public:
    explicit Font(std::shared_ptr<FontFace> face);
    ~Font();

    const TextMetrics& metrics() const;
    // The glyph of one code point; a code point the face lacks gives its
    // missing-glyph box. Cached after the first call.
    const Glyph& glyph(char32_t codePoint) const;
    int32_t textWidth(std::u16string_view text) const;

private:
    std::shared_ptr<FontFace> face_;
};

using FontHandle = std::unique_ptr<Font>;

// CreateFontIndirectW: none when no usable face is installed.
FontHandle createFontIndirect(const LogFont& description);

} // namespace platform
