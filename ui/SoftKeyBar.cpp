/*
 * Keeps a label picture and an area for each soft key, and paints the band with its labels along
 * the window's bottom edge. The main window must exist before construction, because the default
 * areas are measured from it.
 */
#include "ui/SoftKeyBar.h"

#include "ui/App.h"
#include "ui/Drawing.h"

namespace harklet {

using namespace platform;

SoftKeyBar::SoftKeyBar()
    : brush_(createSolidBrush(SOFT_KEY_BAR_COLOR)), leftArea_(defaultLeftArea()), rightArea_(defaultRightArea())
{
}

Rect SoftKeyBar::defaultLeftArea() const
{
    Rect cr;
    getClientRect(app.mainWindow, cr);
    int32_t half = (cr.right - cr.left) / 2;
    return {cr.left, cr.bottom - HEIGHT, cr.left + half, cr.bottom};
}

Rect SoftKeyBar::defaultRightArea() const
{
    Rect cr;
    getClientRect(app.mainWindow, cr);
    // An odd width gives the spare pixel to the right key: 241 splits into 120 and 121.
    int32_t half = (cr.right - cr.left) / 2;
    return {cr.left + half, cr.bottom - HEIGHT, cr.right, cr.bottom};
}

void SoftKeyBar::setLeft(int32_t imageId, const Rect* area)
{
    leftImage_ = loadImageResource(app.instance, imageId);
    // The area is fixed here, while paint measures the window afresh and places labels without
    // using it.
    leftArea_ = area ? *area : defaultLeftArea();
}

void SoftKeyBar::setRight(int32_t imageId, const Rect* area)
{
    rightImage_ = loadImageResource(app.instance, imageId);
    rightArea_ = area ? *area : defaultRightArea();
}

void SoftKeyBar::paint(DeviceContext& dc)
{
    Rect cr;
    getClientRect(app.mainWindow, cr);
    Rect band{cr.left, cr.bottom - HEIGHT, cr.right, cr.bottom};
    dc.fillRect(band, brush_);
    // Both halves truncate: a label 15 high starts 10 - 7 = 3 pixels below the band's top.
    auto labelTop = [&](const Bitmap& label) { return band.top + HEIGHT / 2 - label.height() / 2; };
    if (leftImage_)
        drawImage(*app.backBufferDc, leftImage_.get(), cr.left + 10, labelTop(*leftImage_));
    if (rightImage_)
        drawImage(*app.backBufferDc, rightImage_.get(), cr.right - 10 - rightImage_->width(), labelTop(*rightImage_));
}

} // namespace harklet
