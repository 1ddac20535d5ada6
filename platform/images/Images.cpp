#include "platform/images/Images.h"

#include "platform/files/DeviceFiles.h"

#include <gif_lib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

// libjpeg's header wants stdio's FILE declared first.
#include <jpeglib.h>

namespace platform {

namespace {

struct MemoryReader {
    std::span<const uint8_t> bytes;
    size_t position = 0;
};

int readGifBytes(GifFileType* gif, GifByteType* out, int length)
{
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    size_t n = std::min(size_t(std::max(length, 0)), reader->bytes.size() - reader->position);
    std::memcpy(out, reader->bytes.data() + reader->position, n);
    reader->position += n;
    return int(n);
}

// The first frame of a GIF, composed onto its logical screen.
BitmapHandle decodeGif(std::span<const uint8_t> bytes)
{
    MemoryReader reader{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, readGifBytes, &error);
    if (!gif)
        return nullptr;
    BitmapHandle result;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0 && gif->SWidth > 0 && gif->SHeight > 0 &&
        gif->SWidth <= 8192 && gif->SHeight <= 8192) {
        const SavedImage& frame = gif->SavedImages[0];
        const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
        int transparent = -1;
        GraphicsControlBlock gcb;
        if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK)
            transparent = gcb.TransparentColor;
        // Nothing is drawn with transparency, so transparent and uncovered pixels are white.
        result = std::make_unique<Bitmap>(gif->SWidth, gif->SHeight, 0xFFFFFF);
        const GifImageDesc& d = frame.ImageDesc;
        if (map && frame.RasterBits) {
            for (int y = 0; y < d.Height; ++y) {
                int by = d.Top + y;
                if (by < 0 || by >= result->height())
                    continue;
                for (int x = 0; x < d.Width; ++x) {
                    int bx = d.Left + x;
                    int index = frame.RasterBits[size_t(y) * size_t(d.Width) + size_t(x)];
                    if (bx < 0 || bx >= result->width() || index == transparent || index >= map->ColorCount)
                        continue;
                    const GifColorType& c = map->Colors[index];
                    result->row(by)[bx] = (Pixel(c.Red) << 16) | (Pixel(c.Green) << 8) | c.Blue;
                }
            }
        }
    }
    DGifCloseFile(gif, &error);
    return result;
}

BitmapHandle decodePng(std::span<const uint8_t> bytes)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return nullptr;
    image.format = PNG_FORMAT_BGRA;
    if (image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192) {
        png_image_free(&image);
        return nullptr;
    }
    std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(image));
    png_color white{255, 255, 255};
    if (!png_image_finish_read(&image, &white, buffer.data(), 0, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    auto bitmap = std::make_unique<Bitmap>(int32_t(image.width), int32_t(image.height));
    for (int32_t y = 0; y < bitmap->height(); ++y)
        for (int32_t x = 0; x < bitmap->width(); ++x) {
            const uint8_t* p = buffer.data() + (size_t(y) * image.width + size_t(x)) * 4;
            // Alpha over white: pictures are opaque rectangles on the screen.
            auto over = [a = p[3]](uint32_t c) { return (c * a + 255 * (255 - a) + 127) / 255; };
            bitmap->row(y)[x] = (over(p[2]) << 16) | (over(p[1]) << 8) | over(p[0]);
        }
    return bitmap;
}

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void onJpegError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void silenceJpeg(j_common_ptr, int) {}

// Decodes into pixels; returns false on any error. Kept free of objects with
// destructors between setjmp and the last libjpeg call, as longjmp requires.
bool decodeJpegInto(std::span<const uint8_t> bytes, std::vector<Pixel>& pixels, int32_t& width, int32_t& height)
{
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = onJpegError;
    error.manager.emit_message = silenceJpeg;
    std::vector<uint8_t>* row = nullptr;
    if (setjmp(error.jump)) {
        delete row;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    if (info.output_width == 0 || info.output_height == 0 || info.output_width > 8192 || info.output_height > 8192 ||
        info.output_components != 3) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    width = int32_t(info.output_width);
    height = int32_t(info.output_height);
    pixels.assign(size_t(width) * size_t(height), 0xFFFFFF);
    row = new std::vector<uint8_t>(size_t(width) * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row->data()};
        int32_t y = int32_t(info.output_scanline);
        jpeg_read_scanlines(&info, rows, 1);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = row->data() + size_t(x) * 3;
            pixels[size_t(y) * size_t(width) + size_t(x)] = (Pixel(p[0]) << 16) | (Pixel(p[1]) << 8) | p[2];
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    delete row;
    return true;
}

BitmapHandle decodeJpeg(std::span<const uint8_t> bytes)
{
    std::vector<Pixel> pixels;
    int32_t width = 0, height = 0;
    if (!decodeJpegInto(bytes, pixels, width, height))
        return nullptr;
    auto bitmap = std::make_unique<Bitmap>(width, height);
    std::copy(pixels.begin(), pixels.end(), bitmap->row(0));
    return bitmap;
}

} // namespace

BitmapHandle decodeImage(std::span<const uint8_t> bytes)
{
    if (bytes.size() >= 6 && std::memcmp(bytes.data(), "GIF8", 4) == 0)
        return decodeGif(bytes);
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
        return decodePng(bytes);
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return decodeJpeg(bytes);
    return nullptr;
}

BitmapHandle loadImageFromHostFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodeImage(bytes);
}

BitmapHandle loadImageFile(const std::u16string& devicePath)
{
    auto path = hostPath(devicePath);
    return path ? loadImageFromHostFile(*path) : nullptr;
}

bool writePng(const Bitmap& bitmap, const std::filesystem::path& path)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(bitmap.width());
    image.height = png_uint_32(bitmap.height());
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> buffer(size_t(bitmap.width()) * size_t(bitmap.height()) * 4);
    for (size_t i = 0; i < bitmap.pixels().size(); ++i) {
        Pixel p = bitmap.pixels()[i];
        buffer[i * 4 + 0] = p & 0xFF;
        buffer[i * 4 + 1] = (p >> 8) & 0xFF;
        buffer[i * 4 + 2] = (p >> 16) & 0xFF;
        buffer[i * 4 + 3] = 0xFF;
    }
    return png_image_write_to_file(&image, path.c_str(), 0, buffer.data(), 0, nullptr) != 0;
}

} // namespace platform
