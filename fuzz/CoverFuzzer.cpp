// Feeds arbitrary bytes to the cover decoder as a picture file found beside a
// track, and makes of what decodes the album art and the wallpaper as the
// server does. Whatever decodes has the size it says, and what is made of it
// is exactly the box asked for.
#include "server/catalogue/CoverImage.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace harklet::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const auto picture = CoverImage::decode(bytes, WALLPAPER_WIDTH, WALLPAPER_HEIGHT);
    if (picture) {
        if (picture->width <= 0 || picture->height <= 0 ||
            picture->rgb.size() != static_cast<size_t>(picture->width) * picture->height * 3)
            abort();
        const Picture art = CoverImage::scale(*picture, ALBUM_ART_SIZE, ALBUM_ART_SIZE, Fit::FILL);
        if (art.width != ALBUM_ART_SIZE || art.height != ALBUM_ART_SIZE)
            abort();
        CoverImage::encodeJpeg(art);
    }
    CoverImage::makeJpeg({std::string(reinterpret_cast<const char*>(data), size)}, WALLPAPER_WIDTH, WALLPAPER_HEIGHT,
                         Fit::INSIDE);
    return 0;
}
