#include "platform/drawing/Bitmap.h"

namespace platform {

Bitmap::Bitmap(int32_t width, int32_t height, Pixel fill)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), pixels_(size_t(width_) * size_t(height_), fill)
{
}

BitmapHandle createCompatibleBitmap(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    return std::make_unique<Bitmap>(width, height);
}

} // namespace platform
