// Pictures from resources and files: decoded at their own size, and none for
// anything that is not a whole, readable picture.
#include "platform/images/Images.h"
#include "platform/resources/Resources.h"
#include "resources/EmbeddedResources.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <gif_lib.h>
#include <jpeglib.h>
#include <optional>

using namespace platform;

namespace {

std::vector<uint8_t> readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class JpegKind { BASELINE, PROGRESSIVE };

// A small JPEG of one colour, made with the encoder of the same library.
std::vector<uint8_t> makeJpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b, JpegKind kind = JpegKind::BASELINE)
{
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(w);
    info.image_height = JDIMENSION(h);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    if (kind == JpegKind::PROGRESSIVE)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int x = 0; x < w; ++x) {
        row[size_t(x) * 3] = r;
        row[size_t(x) * 3 + 1] = g;
        row[size_t(x) * 3 + 2] = b;
    }
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

// Where the first segment with one of the markers starts, walking the JPEG's segments.
size_t findSegment(const std::vector<uint8_t>& jpeg, std::initializer_list<uint8_t> markers)
{
    size_t at = 2;
    while (at + 9 < jpeg.size() && std::find(markers.begin(), markers.end(), jpeg[at + 1]) == markers.end())
        at += 2 + size_t(jpeg[at + 2] << 8 | jpeg[at + 3]);
    EXPECT_LT(at + 9, jpeg.size()) << "no such segment";
    return at;
}

// The same JPEG with the size in its frame header replaced: what a damaged or
// hostile file from the network can claim.
std::vector<uint8_t> withStatedSize(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h)
{
    size_t at = findSegment(jpeg, {0xC0, 0xC1, 0xC2});
    jpeg[at + 5] = uint8_t(h >> 8);
    jpeg[at + 6] = uint8_t(h);
    jpeg[at + 7] = uint8_t(w >> 8);
    jpeg[at + 8] = uint8_t(w);
    return jpeg;
}

std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// A GIF by hand: a screen, a two-colour table and one frame of the stated size
// whose pixel data is one pixel of colour 0 (enough for a 1 x 1 frame only).
std::vector<uint8_t> makeGif(uint16_t screenW, uint16_t screenH, uint16_t frameW, uint16_t frameH)
{
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    auto add = [&](std::vector<uint8_t> bytes) { g.insert(g.end(), bytes.begin(), bytes.end()); };
    add(le16(screenW));
    add(le16(screenH));
    add({0x80, 0, 0, 0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF, 0x2C, 0, 0, 0, 0});
    add(le16(frameW));
    add(le16(frameH));
    add({0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return g;
}

TEST(Images, EveryResourcePictureDecodesAtItsSize)
{
    Instance instance = &resources::embedded();
    struct Case {
        int32_t id, width, height;
    };
    const Case cases[] = {{110, 160, 213}, {113, 640, 40}, {114, 165, 35}, {125, 165, 100}, {161, 35, 17},
                          {162, 57, 17},   {163, 56, 17},  {164, 44, 17},  {165, 64, 17},   {166, 27, 17}};
    for (const Case& c : cases) {
        BitmapHandle image = loadImageResource(instance, c.id);
        ASSERT_TRUE(image) << c.id;
        EXPECT_EQ(image->width(), c.width) << c.id;
        EXPECT_EQ(image->height(), c.height) << c.id;
    }
    EXPECT_FALSE(loadImageResource(instance, -1));
    EXPECT_FALSE(loadImageResource(instance, 9999));
    EXPECT_FALSE(loadImageResource(nullptr, 110));
}

TEST(Images, SoftKeyLabelsAreWhiteWordsOnTheBarsBlue)
{
    BitmapHandle back = loadImageResource(&resources::embedded(), 161);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixel(0, 0), 0x0077C0u);
    bool white = false;
    for (Pixel p : back->pixels())
        white = white || p == 0xFFFFFF;
    EXPECT_TRUE(white);
}

TEST(Images, FilesOfEachFormat)
{
    harklet::test::TempFolder folder;
    Bitmap picture(7, 5, 0x336699);
    ASSERT_TRUE(writePng(picture, folder.path() / "a.png"));
    BitmapHandle png = loadImageFromHostFile(folder.path() / "a.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width(), 7);
    EXPECT_EQ(png->pixel(6, 4), 0x336699u);

    std::vector<uint8_t> jpeg = makeJpeg(88, 89, 200, 40, 40);
    BitmapHandle decoded = decodeImage(jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 88);
    EXPECT_EQ(decoded->height(), 89);
    Pixel p = decoded->pixel(40, 40);
    EXPECT_NEAR(int((p >> 16) & 0xFF), 200, 6);
    EXPECT_NEAR(int((p >> 8) & 0xFF), 40, 6);

    EXPECT_FALSE(loadImageFromHostFile(folder.path() / "missing.jpg"));
}

struct Size {
    int32_t width, height;
};

void expectOutcome(const char* what, const std::vector<uint8_t>& bytes, std::optional<Size> expected)
{
    BitmapHandle image = decodeImage(bytes);
    if (!expected) {
        EXPECT_FALSE(image) << what;
        return;
    }
    ASSERT_TRUE(image) << what;
    EXPECT_EQ(image->width(), expected->width) << what;
    EXPECT_EQ(image->height(), expected->height) << what;
}

// Damaged pictures give none, or a picture of the size their header states
// (a JPEG cut in its pixel data keeps its size, the missing part filled).
TEST(Images, DamagedPicturesGiveNoneOrTheirStatedSize)
{
    harklet::test::TempFolder folder;
    ASSERT_TRUE(writePng(Bitmap(7, 5, 0x336699), folder.path() / "a.png"));
    std::vector<uint8_t> png = readAll(folder.path() / "a.png");
    std::vector<uint8_t> jpeg = makeJpeg(88, 89, 200, 40, 40);
    std::vector<uint8_t> progressive = makeJpeg(88, 89, 200, 40, 40, JpegKind::PROGRESSIVE);
    std::vector<uint8_t> gif(resources::embedded().images.at(125).begin(), resources::embedded().images.at(125).end());
    auto cut = [](const std::vector<uint8_t>& v, size_t n) {
        return std::vector<uint8_t>(v.begin(), v.begin() + long(n));
    };
    size_t scan = findSegment(jpeg, {0xDA});
    size_t pixelData = scan + 2 + size_t(jpeg[scan + 2] << 8 | jpeg[scan + 3]);
    // A second frame header before the end is an error libjpeg meets only after the last row.
    std::vector<uint8_t> trailing = cut(jpeg, jpeg.size() - 2);
    trailing.insert(trailing.end(),
                    {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<Size> expected;
    };
    const Case cases[] = {
        {"a progressive JPEG", progressive, Size{88, 89}},
        {"a 1 x 1 GIF", makeGif(1, 1, 1, 1), Size{1, 1}},
        {"a JPEG cut in its pixel data", cut(jpeg, (pixelData + jpeg.size()) / 2), Size{88, 89}},
        {"a JPEG cut in its header", cut(jpeg, scan), std::nullopt},
        {"a JPEG with a frame header after its pixels", trailing, std::nullopt},
        {"a JPEG stating 0 x 89", withStatedSize(jpeg, 0, 89), std::nullopt},
        {"a GIF cut in its header", cut(gif, 20), std::nullopt},
        {"a GIF cut in its pixel data", cut(gif, gif.size() / 2), std::nullopt},
        {"a GIF without a frame", cut(makeGif(1, 1, 1, 1), 19), std::nullopt},
        {"a PNG cut in its header", cut(png, 30), std::nullopt},
        {"a PNG cut in its pixel data", cut(png, png.size() - 20), std::nullopt},
        {"nothing", {}, std::nullopt},
        {"text", {'h', 'e', 'l', 'l', 'o'}, std::nullopt},
        {"a JPEG signature alone", {0xFF, 0xD8, 0xFF, 0x00, 0x00}, std::nullopt},
    };
    for (const Case& c : cases)
        expectOutcome(c.what, c.bytes, c.expected);
}

// A few bytes can state a huge picture; none of these may allocate for it.
TEST(Images, HeadersThatStateHugePicturesGiveNone)
{
    std::vector<uint8_t> jpeg = makeJpeg(16, 16, 1, 2, 3);
    std::vector<uint8_t> progressive = makeJpeg(16, 16, 1, 2, 3, JpegKind::PROGRESSIVE);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<Size> expected;
    };
    const Case cases[] = {
        {"a JPEG of 60000 x 60000", withStatedSize(jpeg, 60000, 60000), std::nullopt},
        {"a JPEG of 8193 x 16", withStatedSize(jpeg, 8193, 16), std::nullopt},
        {"a progressive JPEG of 60000 x 60000", withStatedSize(progressive, 60000, 60000), std::nullopt},
        // 8000 x 8000 is a size a picture may have, but its coefficients alone
        // would take 384 MB, more than libjpeg is given.
        {"a progressive JPEG of 8000 x 8000", withStatedSize(progressive, 8000, 8000), std::nullopt},
        {"a progressive JPEG of 1000 x 800", withStatedSize(progressive, 1000, 800), Size{1000, 800}},
        {"a GIF screen of 65535 x 65535", makeGif(65535, 65535, 1, 1), std::nullopt},
        {"a GIF frame of 65535 x 65535", makeGif(1, 1, 65535, 65535), std::nullopt},
        {"a GIF frame of 8000 x 8000 without its pixels", makeGif(1, 1, 8000, 8000), std::nullopt},
    };
    for (const Case& c : cases)
        expectOutcome(c.what, c.bytes, c.expected);
}

// Interlaced frames store their rows out of order; each must land where it belongs.
TEST(Images, AnInterlacedGifHasItsRowsInPlace)
{
    constexpr int ROWS = 11;
    std::vector<uint8_t> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(
        &bytes,
        [](GifFileType* f, const GifByteType* data, int n) {
            auto* out = static_cast<std::vector<uint8_t>*>(f->UserData);
            out->insert(out->end(), data, data + n);
            return n;
        },
        &error);
    ASSERT_TRUE(gif);
    GifColorType colours[16];
    for (int i = 0; i < 16; ++i)
        colours[i] = GifColorType{GifByteType(i * 16), GifByteType(255 - i), GifByteType(i)};
    ColorMapObject* map = GifMakeMapObject(16, colours);
    EXPECT_EQ(EGifPutScreenDesc(gif, 2, ROWS, 4, 0, map), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, 2, ROWS, true, nullptr), GIF_OK);
    // Row y has colour y; the file holds rows 0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9.
    for (int row : {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9}) {
        GifPixelType line[2] = {GifPixelType(row), GifPixelType(row)};
        EXPECT_EQ(EGifPutLine(gif, line, 2), GIF_OK);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);

    BitmapHandle image = decodeImage(bytes);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->height(), ROWS);
    for (int y = 0; y < ROWS; ++y)
        EXPECT_EQ(image->pixel(1, y), (Pixel(y * 16) << 16) | (Pixel(255 - y) << 8) | Pixel(y)) << "row " << y;
}

} // namespace
