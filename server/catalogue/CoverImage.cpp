// Cover decoding with libjpeg-turbo and libpng, scaling with stb's resizer,
// encoding with libjpeg. libjpeg reports errors by longjmp, so its calls sit
// in functions whose only C++ objects outlive the jump.
#include "server/catalogue/CoverImage.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace harklet::server {

namespace {

// Pictures larger than this are refused before any pixel is allocated.
constexpr int64_t MAX_PIXELS = 40'000'000;

// libjpeg hands its callbacks only a pointer to the jpeg_error_mgr. Because manager is the first
// member, that pointer is also the address of the whole struct, so jpegErrorExit can cast it back
// and reach the jump buffer. A member put in front of it would break the cast.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg's default handler ends the process, and a handler must not return, so this one jumps
// back to the setjmp of the function that made the call.
void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Replaces the default printing to stderr. Data that only draws warnings from libjpeg still
// decodes.
void jpegSilence(j_common_ptr, int) {}

bool decodeJpeg(std::span<const uint8_t> bytes, int wantWidth, int wantHeight, Picture& out)
{
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.emit_message = jpegSilence;
    // An error in a later libjpeg call lands here with a nonzero value. The pixel vector belongs
    // to the caller, so the jump skips no destructor, and decode() discards whatever it already
    // holds.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // The header alone gives the size: 8000 x 6000 is 48,000,000 pixels and is refused here.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        static_cast<int64_t>(info.image_width) * info.image_height > MAX_PIXELS) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_RGB;
    // The decoder scales by 1/2, 1/4 or 1/8 almost for free.
    unsigned denom = 1;
    // Doubles only while both sides stay at least as large as wanted: 1000 x 1000 for an 88 x 88
    // box passes 500 and 250 and stops at 125, with denom 8. A wanted size of 0 keeps the full
    // scale.
    while (denom < 8 && wantWidth > 0 && wantHeight > 0 &&
           info.image_width / (denom * 2) >= static_cast<unsigned>(wantWidth) &&
           info.image_height / (denom * 2) >= static_cast<unsigned>(wantHeight))
        denom *= 2;
    info.scale_num = 1;
    info.scale_denom = denom;
    jpeg_start_decompress(&info);
    // The scaled size is known only after jpeg_start_decompress, so the buffer follows
    // output_width and output_height, not the size in the header.
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
    // jpeg_read_scanlines advances output_scanline, which both places the next row and ends the
    // loop.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.rgb.data() + static_cast<size_t>(info.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool decodePng(std::span<const uint8_t> bytes, Picture& out)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return false;
    if (static_cast<int64_t>(image.width) * image.height > MAX_PIXELS) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    // A transparent cover is shown on white, like the client's screens.
    png_color white{255, 255, 255};
    // A row stride of 0 means tightly packed rows, the layout Picture keeps.
    if (!png_image_finish_read(&image, &white, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

// The buffer pointer and size live in the caller, so they outlast a jump; jpeg_finish_compress
// stores the final values through them.
bool encodeJpegInto(const Picture& picture, int quality, unsigned char** buffer, unsigned long* size)
{
    jpeg_compress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.emit_message = jpegSilence;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row =
            const_cast<JSAMPROW>(picture.rgb.data() + static_cast<size_t>(info.next_scanline) * picture.width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

std::optional<Picture> CoverImage::decode(std::span<const uint8_t> bytes, int wantWidth, int wantHeight)
{
    Picture out;
    static const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bool ok = false;
    // The leading bytes choose the decoder, so a wrong file extension does no harm. Only the JPEG
    // path uses the wanted size; a PNG comes back at full size.
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        ok = decodeJpeg(bytes, wantWidth, wantHeight, out);
    else if (bytes.size() >= 8 && std::memcmp(bytes.data(), PNG_SIGNATURE, 8) == 0)
        ok = decodePng(bytes, out);
    if (!ok || out.width <= 0 || out.height <= 0)
        return std::nullopt;
    return out;
}

Picture CoverImage::scale(const Picture& picture, int width, int height, Fit fit)
{
    // The part of the source that is shown, and the size it is shown at.
    int srcX = 0, srcY = 0, srcW = picture.width, srcH = picture.height;
    int outW = width, outH = height;
    if (fit == Fit::INSIDE) {
        // Cross-multiplying compares the aspect ratios without fractions. A 600 x 400 picture in
        // an 88 x 88 box is the wider one (52800 > 35200), so the width stays 88 and the height
        // becomes 400 x 88 / 600 = 58. The max keeps a very thin picture at one pixel or more.
        if (static_cast<int64_t>(picture.width) * height > static_cast<int64_t>(picture.height) * width)
            outH = std::max(1, static_cast<int>(static_cast<int64_t>(picture.height) * width / picture.width));
        else
            outW = std::max(1, static_cast<int>(static_cast<int64_t>(picture.width) * height / picture.height));
    } else {
        // For a 240 x 320 box a 600 x 600 picture is too wide, so 600 x 240 / 320 = 450 columns
        // are kept, starting at column 75. A picture too tall for the box loses rows at the top
        // and bottom in the same way.
        if (static_cast<int64_t>(picture.width) * height > static_cast<int64_t>(picture.height) * width) {
            srcW = std::max(1, static_cast<int>(static_cast<int64_t>(picture.height) * width / height));
            srcX = (picture.width - srcW) / 2;
        } else {
            srcH = std::max(1, static_cast<int>(static_cast<int64_t>(picture.width) * height / width));
            srcY = (picture.height - srcH) / 2;
        }
    }
    Picture out;
    out.width = outW;
    out.height = outH;
    out.rgb.assign(static_cast<size_t>(outW) * outH * 3, 0);
    // The crop needs no copy: the origin points at its first pixel, and the stride of the full
    // source row steps over the columns left out.
    const uint8_t* origin = picture.rgb.data() + (static_cast<size_t>(srcY) * picture.width + srcX) * 3;
    stbir_resize_uint8(origin, srcW, srcH, picture.width * 3, out.rgb.data(), outW, outH, 0, 3);
    return out;
}

std::string CoverImage::encodeJpeg(const Picture& picture, int quality)
{
    // A null buffer makes jpeg_mem_dest allocate one with malloc, hence std::free and not delete
    // below.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::string out;
    if (encodeJpegInto(picture, quality, &buffer, &size) && buffer)
        out.assign(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

std::string CoverImage::makeJpeg(const std::vector<std::string>& candidates, int width, int height, Fit fit)
{
    for (const std::string& bytes : candidates) {
        auto picture = decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, width, height);
        // The first picture that decodes settles the result; later candidates are not looked at.
        if (picture)
            return encodeJpeg(scale(*picture, width, height, fit));
    }
    return {};
}

} // namespace harklet::server
