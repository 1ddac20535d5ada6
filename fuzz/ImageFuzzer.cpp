// Feeds arbitrary bytes to the picture decoder: it gives none or a picture of a
// size it accepts, whose pixels are all there. Built once per format; inputs
// without that format's signature are left out, so each program explores one
// decoder.
#include "platform/images/Images.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(IMAGE_FORMAT_GIF)
constexpr const char SIGNATURE[] = "GIF8";
#elif defined(IMAGE_FORMAT_JPEG)
constexpr const char SIGNATURE[] = "\xFF\xD8\xFF";
#elif defined(IMAGE_FORMAT_PNG)
constexpr const char SIGNATURE[] = "\x89PNG\r\n\x1a\n";
#else
#error "define IMAGE_FORMAT_GIF, IMAGE_FORMAT_JPEG or IMAGE_FORMAT_PNG"
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t length = sizeof SIGNATURE - 1;
    if (size < length || std::memcmp(data, SIGNATURE, length) != 0)
        return -1;
    platform::BitmapHandle image = platform::decodeImage(std::span(data, size));
    if (!image)
        return 0;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > 8192 || image->height() > 8192 ||
        image->pixels().size() != size_t(image->width()) * size_t(image->height()))
        abort();
    return 0;
}
