/*
 * Copies pictures and the finished back buffer as unscaled SRCCOPY blits, and fills in the font
 * description.
 */
#include "ui/Drawing.h"

#include "ui/App.h"

namespace harklet {

using namespace platform;

void drawImage(DeviceContext& target, Bitmap* image, int32_t x, int32_t y)
{
    if (!image)
        return;
    // The blit reads from a device context, so the image must be selected first; it is left
    // selected in the shared imageDc.
    app.imageDc->selectBitmap(image);
    target.bitBlt(x, y, image->width(), image->height(), *app.imageDc, 0, 0, SRCCOPY);
}

void copyBackBuffer(const PaintStruct& ps, const Rect& rc)
{
    if (ps.hdc)
        ps.hdc->bitBlt(0, 0, rc.right - rc.left, rc.bottom - rc.top, *app.backBufferDc, 0, 0, SRCCOPY);
}

LogFont screenFont(int32_t height)
{
    return LogFont{.height = height,
                   .weight = FW_NORMAL,
                   .charSet = DEFAULT_CHARSET,
                   .quality = CLEARTYPE_QUALITY,
                   .pitchAndFamily = VARIABLE_PITCH | FF_SWISS,
                   .faceName = {}};
}

} // namespace harklet
