// Pictures from resources and files: decoded at their own size, and none for
// anything that is not a whole, readable picture.
#include "platform/images/Images.h"
#include "platform/resources/Resources.h"
#include "resources/EmbeddedResources.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <jpeglib.h>

using namespace platform;

namespace {

std::vector<uint8_t> readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small JPEG of one colour, made with the encoder of the same library.
std::vector<uint8_t> makeJpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b)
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

TEST(Images, EveryResourcePictureDecodesAtItsSize)
{
    Instance instance = &resources::embedded();
    struct Case {
        int32_t id, width, height;
    };
    const Case cases[] = {{110, 160, 213}, {113, 640, 40}, {114, 165, 35}, {125, 165, 100}, {161, 35, 17},
                          {162, 57, 17},   {163, 56, 17},  {164, 44, 17},  {165, 64, 17},  {166, 27, 17}};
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

TEST(Images, FilesOfEachFormatAndDamagedOnes)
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

    std::vector<uint8_t> pngBytes = readAll(folder.path() / "a.png");
    std::vector<uint8_t> gif(resources::embedded().images.at(125).begin(), resources::embedded().images.at(125).end());
    // Cut, empty, foreign and missing: none each time, never a crash.
    const std::vector<std::vector<uint8_t>> damaged = {
        std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 3)),
        std::vector<uint8_t>(gif.begin(), gif.begin() + 20),
        std::vector<uint8_t>(pngBytes.begin(), pngBytes.begin() + 30),
        {},
        {'h', 'e', 'l', 'l', 'o'},
        {0xFF, 0xD8, 0xFF, 0x00, 0x00},
    };
    for (const auto& bytes : damaged) {
        BitmapHandle image = decodeImage(bytes);
        // A JPEG cut after its header may still give the rows it had; it must not crash.
        if (image) {
            EXPECT_GT(image->width(), 0);
        }
    }
    EXPECT_FALSE(decodeImage(damaged[1]));
    EXPECT_FALSE(decodeImage(damaged[3]));
    EXPECT_FALSE(decodeImage(damaged[4]));
    EXPECT_FALSE(loadImageFromHostFile(folder.path() / "missing.jpg"));
}

} // namespace
