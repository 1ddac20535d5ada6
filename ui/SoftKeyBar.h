// The bar along the bottom of the window that shows the labels of the two
// soft keys on the product's blue.
#pragma once

#include "platform/base/Geometry.h"
#include "platform/drawing/Bitmap.h"
#include "platform/drawing/DeviceContext.h"

namespace harklet {

// The soft-key label pictures.
constexpr int32_t LABEL_BACK = 161;
constexpr int32_t LABEL_NEW_ID = 162;
constexpr int32_t LABEL_OPTIONS = 163;
constexpr int32_t LABEL_SELECT = 164;
constexpr int32_t LABEL_SHARE_ID = 165;
constexpr int32_t LABEL_OK = 166;
// An id without a picture: setting it removes the label.
constexpr int32_t NO_LABEL = -1;

constexpr platform::Color SOFT_KEY_BAR_COLOR = platform::rgb(0, 119, 192);

class SoftKeyBar {
public:
    SoftKeyBar();

    // Loads the label picture of the id; area none gives the key's default area.
    void setLeft(int32_t imageId, const platform::Rect* area = nullptr);
    void setRight(int32_t imageId, const platform::Rect* area = nullptr);
    void paint(platform::DeviceContext& dc);
    int32_t height() const { return HEIGHT; }

    const platform::Rect& leftArea() const { return leftArea_; }
    const platform::Rect& rightArea() const { return rightArea_; }

private:
    static constexpr int32_t HEIGHT = 21;
    platform::Rect defaultLeftArea() const;
    platform::Rect defaultRightArea() const;

    platform::Brush brush_;
    platform::BitmapHandle leftImage_;
    platform::BitmapHandle rightImage_;
    platform::Rect leftArea_;
    platform::Rect rightArea_;
};

} // namespace harklet
