#include "platform/drawing/Font.h"

#include "platform/text/Utf.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

// The face file that fontconfig picks for a family and weight; empty when none.
std::string findFaceFile(const LogFont& d)
{
    std::string family = d.faceName.empty() ? "" : utf16ToUtf8(d.faceName);
    if (family.empty()) {
        switch (d.pitchAndFamily & 0xF0) {
        case FF_ROMAN: family = "serif"; break;
        case FF_MODERN: family = "monospace"; break;
        default: family = "sans-serif"; break;
        }
    }
    static std::mutex lock;
    std::lock_guard guard(lock);
    static bool initialised = FcInit();
    if (!initialised)
        return {};
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    if (!pattern)
        return {};
    FcPatternAddInteger(pattern, FC_WEIGHT, d.weight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8* path = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch)
        file = reinterpret_cast<const char*>(path);
    if (match)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return file;
}

FT_Library library()
{
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        return FT_Init_FreeType(&l) == 0 ? l : nullptr;
    }();
    return lib;
}

} // namespace

// One face at one pixel size, with its glyph cache. Shared by every Font of the
// same description.
class FontFace {
public:
    FontFace(FT_Face face, int32_t cellHeight, int32_t emHeight) : face_(face)
    {
        // Size the face so that ascent + descent fill the requested cell.
        double ascender = face->ascender;
        double descender = -double(face->descender);
        double units = face->units_per_EM;
        double em = cellHeight > 0 ? cellHeight * units / (ascender + descender) : emHeight;
        FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(em * 64)), 72, 72);
        int32_t cell = cellHeight > 0 ? cellHeight : int32_t(std::lround(em * (ascender + descender) / units));
        metrics_.height = cell;
        metrics_.ascent = int32_t(std::lround(cell * ascender / (ascender + descender)));
        metrics_.descent = cell - metrics_.ascent;
        metrics_.averageCharWidth = glyph(U'x').advance;
    }
    ~FontFace() { FT_Done_Face(face_); }

    const TextMetrics& metrics() const { return metrics_; }

    const Glyph& glyph(char32_t c)
    {
        auto found = cache_.find(c);
        if (found != cache_.end())
            return found->second;
        Glyph& g = cache_[c];
        if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0)
            return g;
        FT_GlyphSlot slot = face_->glyph;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = int32_t(slot->bitmap.width);
        g.height = int32_t(slot->bitmap.rows);
        g.advance = int32_t((slot->advance.x + 32) >> 6);
        g.coverage.resize(size_t(g.width) * size_t(g.height));
        for (int32_t y = 0; y < g.height; ++y) {
            const unsigned char* src = slot->bitmap.buffer + y * slot->bitmap.pitch;
            std::copy(src, src + g.width, g.coverage.begin() + size_t(y) * size_t(g.width));
        }
        return g;
    }

private:
    FT_Face face_;
    TextMetrics metrics_;
    std::unordered_map<char32_t, Glyph> cache_;
};

Font::Font(std::shared_ptr<FontFace> face) : face_(std::move(face)) {}
Font::~Font() = default;

const TextMetrics& Font::metrics() const { return face_->metrics(); }
const Glyph& Font::glyph(char32_t codePoint) const { return face_->glyph(codePoint); }

int32_t Font::textWidth(std::u16string_view text) const
{
    int32_t width = 0;
    for (char32_t c : codePointsOf(text))
        width += glyph(c).advance;
    return width;
}

FontHandle createFontIndirect(const LogFont& description)
{
    int32_t cell = description.height == 0 ? DEFAULT_FONT_CELL_HEIGHT : std::max(description.height, 0);
    int32_t em = description.height < 0 ? -description.height : 0;
    std::string file = findFaceFile(description);
    if (file.empty() || !library())
        return nullptr;

    // Faces are shared across fonts of the same file and size, so that their
    // glyph caches are too.
    static std::mutex lock;
    static std::map<std::tuple<std::string, int32_t, int32_t>, std::weak_ptr<FontFace>> faces;
    std::lock_guard guard(lock);
    auto key = std::make_tuple(file, cell, em);
    if (auto shared = faces[key].lock())
        return std::make_unique<Font>(shared);
    FT_Face face = nullptr;
    if (FT_New_Face(library(), file.c_str(), 0, &face) != 0)
        return nullptr;
    auto shared = std::make_shared<FontFace>(face, cell, em);
    faces[key] = shared;
    return std::make_unique<Font>(shared);
}

} // namespace platform
