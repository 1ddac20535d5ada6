// Cover pictures: PNG and JPEG in, baseline JPEG out, the two fits, and
// damaged or hostile pictures giving none.
#include "server/catalogue/CoverImage.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace harklet::server {
namespace {

// A PNG written by libpng: left half red, right half blue.
std::string twoColourPng(int width, int height)
{
    // The vector starts as zeros, so green stays 0 in each pixel and the loop sets only red and
    // blue.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = x < width / 2 ? 255 : 0;
            p[2] = x < width / 2 ? 0 : 255;
        }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With no buffer, libpng only stores the size the PNG needs; the second call does the writing.
    // A row stride of 0 means rows lie packed without padding, which is how rgb was filled.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr));
    out.resize(size);
    return out;
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Start-of-frame markers: C0 baseline, C2 progressive.
bool hasMarker(const std::string& jpeg, uint8_t marker)
{
    // Every adjacent byte pair is tried, without walking the segments. Compressed JPEG data
    // follows a 0xFF with a zero byte or a restart marker, so it cannot imitate C0 or C2. Writing
    // i + 1 < size, not i < size - 1, keeps an empty string from wrapping round.
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == marker)
            return true;
    return false;
}

TEST(CoverImage, PngBecomesABaselineJpegOfTheBoxThatDecodesBack)
{
    // The first candidate cannot be decoded, so a result shows that makeJpeg goes on to the next
    // one.
    std::string jpeg =
        CoverImage::makeJpeg({"not a picture", twoColourPng(400, 300)}, ALBUM_ART_SIZE, ALBUM_ART_SIZE, Fit::FILL);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_TRUE(hasMarker(jpeg, 0xC0));
    EXPECT_FALSE(hasMarker(jpeg, 0xC2));
    auto back = CoverImage::decode(bytes(jpeg));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 88);
    EXPECT_EQ(back->height, 88);
    // The colours stay where they were: red on the left, blue on the right.
    const uint8_t* left = &back->rgb[(44 * 88 + 10) * 3];
    // Both samples are in middle row 44, at columns 10 and 78. The colours meet near column 44,
    // far enough away that blur from scaling and compression does not reach them.
    const uint8_t* right = &back->rgb[(44 * 88 + 78) * 3];
    // JPEG is lossy, so pure 255 and 0 do not come back exactly and the limits leave room.
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 60);
    EXPECT_GT(right[2], 200);
    EXPECT_LT(right[0], 60);
}

struct FitCase {
    int width, height, boxWidth, boxHeight;
    Fit fit;
    int expectedWidth, expectedHeight;
};

TEST(CoverImage, FitsKeepTheAspectInsideOrFillTheBoxExactly)
{
    // INSIDE uses the smaller ratio: 400x300 in 88x88 scales by 0.22 to 88x66. FILL gives the box
    // size even when 50x50 must grow. At 1000x1 the height would be 0.088 rows, so it is held at
    // 1.
    for (const FitCase& c :
         {FitCase{400, 300, 88, 88, Fit::INSIDE, 88, 66}, FitCase{300, 400, 88, 88, Fit::INSIDE, 66, 88},
          FitCase{400, 300, 240, 320, Fit::FILL, 240, 320}, FitCase{50, 50, 240, 320, Fit::FILL, 240, 320},
          FitCase{1000, 1, 88, 88, Fit::INSIDE, 88, 1}}) {
        Picture p{c.width, c.height, std::vector<uint8_t>(static_cast<size_t>(c.width) * c.height * 3, 128)};
        Picture out = CoverImage::scale(p, c.boxWidth, c.boxHeight, c.fit);
        EXPECT_EQ(out.width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(out.height, c.expectedHeight) << c.width << "x" << c.height;
        EXPECT_EQ(out.rgb.size(), static_cast<size_t>(out.width) * out.height * 3);
    }
}

TEST(CoverImage, LargeJpegIsDecodedReducedButNeverBelowTheBox)
{
    Picture big{1600, 1200, std::vector<uint8_t>(1600 * 1200 * 3, 90)};
    std::string jpeg = CoverImage::encodeJpeg(big);
    // One eighth is 200x150, still at least 88 both ways.
    auto reduced = CoverImage::decode(bytes(jpeg), 88, 88);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->width, 200); // 1/8 scale
    // Height decides here: a quarter would be 400x300, wide enough but too low, so a half,
    // 800x600, is used.
    auto wallpaper = CoverImage::decode(bytes(jpeg), 240, 320);
    ASSERT_TRUE(wallpaper);
    EXPECT_GE(wallpaper->height, 320);
    EXPECT_EQ(wallpaper->width, 800); // 1/4 would give 300 rows, fewer than 320
}

TEST(CoverImage, DamagedOrHostilePicturesGiveNone)
{
    std::string png = twoColourPng(64, 64);
    std::string jpeg = CoverImage::encodeJpeg(Picture{64, 64, std::vector<uint8_t>(64 * 64 * 3, 10)});
    // A PNG header claiming 100000 x 100000 pixels.
    std::string huge = png;
    const uint8_t dims[8] = {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0};
    // Width and height are big-endian and start at byte 16, after the 8-byte signature and the
    // chunk's 4-byte length and 4-byte type.
    std::memcpy(huge.data() + 16, dims, 8);
    // Forty bytes of PNG hold the signature and the whole 33-byte header chunk, so that case fails
    // on missing pixels, not on a missing header.
    for (const std::string& bad : {std::string(), std::string("\xFF\xD8\xFF", 3), png.substr(0, 40), jpeg.substr(0, 20),
                                   huge, std::string(1000, '\0')})
        EXPECT_FALSE(CoverImage::decode(bytes(bad))) << bad.size();
}

} // namespace
} // namespace harklet::server
