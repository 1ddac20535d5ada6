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

// The largest picture side accepted: album art and resources are far smaller,
// and a header may claim anything.
constexpr int64_t MAX_SIDE = 8192;

bool sideFits(int64_t side) { return side > 0 && side <= MAX_SIDE; }

// The first frame, composed onto the logical screen. Read record by record, not
// slurped whole, so that a frame's stated size is checked before its pixels
// are allocated.
BitmapHandle readFirstGifFrame(GifFileType* gif)
{
    if (!sideFits(gif->SWidth) || !sideFits(gif->SHeight))
        return nullptr;
    int transparent = -1;
    GifRecordType record;
    while (DGifGetRecordType(gif, &record) == GIF_OK) {
        if (record == TERMINATE_RECORD_TYPE)
            return nullptr;
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK)
                return nullptr;
            GraphicsControlBlock gcb;
            if (code == GRAPHICS_EXT_FUNC_CODE && block && DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
                transparent = gcb.TransparentColor;
            while (block)
                if (DGifGetExtensionNext(gif, &block) != GIF_OK)
                    return nullptr;
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) != GIF_OK)
            return nullptr;
        const GifImageDesc& d = gif->Image;
        if (!sideFits(d.Width) || !sideFits(d.Height))
            return nullptr;
        std::vector<GifPixelType> indices(size_t(d.Width) * size_t(d.Height));
        // Interlaced frames store every 8th row from 0, every 8th from 4, every 4th from 2, then the odd rows.
        const int firstRow[] = {0, 4, 2, 1}, rowStep[] = {8, 8, 4, 2};
        for (int pass = d.Interlace ? 0 : 3, end = 4; pass < end; ++pass) {
            int from = d.Interlace ? firstRow[pass] : 0, step = d.Interlace ? rowStep[pass] : 1;
            for (int y = from; y < d.Height; y += step)
                if (DGifGetLine(gif, indices.data() + size_t(y) * size_t(d.Width), d.Width) != GIF_OK)
                    return nullptr;
        }
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        // Nothing is drawn with transparency, so transparent and uncovered pixels are white.
        auto result = std::make_unique<Bitmap>(gif->SWidth, gif->SHeight, 0xFFFFFF);
        if (!map)
            return result;
        for (int y = 0; y < d.Height; ++y) {
            int by = d.Top + y;
            if (by < 0 || by >= result->height())
                continue;
            for (int x = 0; x < d.Width; ++x) {
                int bx = d.Left + x;
                int index = indices[size_t(y) * size_t(d.Width) + size_t(x)];
                if (bx < 0 || bx >= result->width() || index == transparent || index >= map->ColorCount)
                    continue;
                const GifColorType& c = map->Colors[index];
                result->row(by)[bx] = (Pixel(c.Red) << 16) | (Pixel(c.Green) << 8) | c.Blue;
            }
        }
        return result;
    }
    return nullptr;
}

BitmapHandle decodeGif(std::span<const uint8_t> bytes)
{
    MemoryReader reader{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, readGifBytes, &error);
    if (!gif)
        return nullptr;
    BitmapHandle result = readFirstGifFrame(gif);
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
    if (!sideFits(image.width) || !sideFits(image.height)) {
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

void onJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

void silenceJpeg(j_common_ptr, int) {}

// libjpeg's own memory is held below this. Progressive and multi-scan files
// keep the whole image's coefficients (2 bytes per pixel and component), so a
// header of a hundred bytes could otherwise ask for gigabytes; album art needs
// a small part of this.
constexpr long JPEG_MEMORY_LIMIT = 64L << 20;

// Decodes into bitmap; false, and no bitmap, on any error. Kept free of objects
// with destructors between setjmp and the last libjpeg call, as longjmp
// requires: the row buffer comes from libjpeg's pool, which
// jpeg_destroy_decompress frees on every path.
bool decodeJpegInto(std::span<const uint8_t> bytes, BitmapHandle& bitmap)
{
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = onJpegError;
    error.manager.emit_message = silenceJpeg;
    if (setjmp(error.jump)) {
        bitmap.reset();
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = JPEG_MEMORY_LIMIT;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // The size the header states, before libjpeg allocates anything for it.
    if (!sideFits(info.image_width) || !sideFits(info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    if (!sideFits(info.output_width) || !sideFits(info.output_height) || info.output_components != 3) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    JSAMPARRAY row =
        (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, info.output_width * 3, 1);
    bitmap = std::make_unique<Bitmap>(int32_t(info.output_width), int32_t(info.output_height));
    while (info.output_scanline < info.output_height) {
        Pixel* out = bitmap->row(int32_t(info.output_scanline));
        jpeg_read_scanlines(&info, row, 1);
        for (JDIMENSION x = 0; x < info.output_width; ++x) {
            const uint8_t* p = row[0] + size_t(x) * 3;
            out[x] = (Pixel(p[0]) << 16) | (Pixel(p[1]) << 8) | p[2];
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

BitmapHandle decodeJpeg(std::span<const uint8_t> bytes)
{
    BitmapHandle bitmap;
    return decodeJpegInto(bytes, bitmap) ? std::move(bitmap) : nullptr;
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
