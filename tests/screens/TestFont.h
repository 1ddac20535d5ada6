// The test font's glyphs measured with FreeType directly, so that the screens'
// tests can tell where text must go without asking the drawing code they check.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdint>
#include <string_view>

namespace harklet::test {

// Where the glyphs of the test font (DejaVu Sans, whose ascent and descent
// fill the 16-pixel cell) put their ink, worked out with FreeType here rather
// than taken from the drawing code that is being checked.
class TestFont {
public:
    static constexpr const char* FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    static constexpr int32_t CELL = 16;

    TestFont()
    {
        if (FT_Init_FreeType(&library_) != 0 || FT_New_Face(library_, FILE, 0, &face_) != 0)
            return;
        double units = double(face_->ascender) - double(face_->descender);
        double em = CELL * face_->units_per_EM / units;
        FT_Set_Char_Size(face_, 0, FT_F26Dot6(std::lround(em * 64)), 72, 72);
    }
    ~TestFont()
    {
        if (face_)
            FT_Done_Face(face_);
        if (library_)
            FT_Done_FreeType(library_);
    }
    bool usable() const { return face_ != nullptr; }

    struct Metrics {
        int32_t advance = 0; // whole pixels
        int32_t inkLeft = 0; // from the pen position
        int32_t inkWidth = 0;
    };
    Metrics of(char16_t c) const
    {
        if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0)
            return {};
        FT_GlyphSlot g = face_->glyph;
        return {int32_t((g->advance.x + 32) >> 6), g->bitmap_left, int32_t(g->bitmap.width)};
    }
    int32_t width(std::u16string_view text) const
    {
        int32_t w = 0;
        for (char16_t c : text)
            w += of(c).advance;
        return w;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

} // namespace harklet::test
