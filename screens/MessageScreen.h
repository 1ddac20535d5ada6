// Tells the user that an identification failed: the title banner, one picture
// that carries the whole message, and the single soft key "OK!" that leads to
// the main menu. Two objects of this class fill two slots of the screen table,
// one for a failed upload and one for a recording that could not start.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "ui/Screen.h"

namespace harklet {

class MessageScreen : public Screen {
public:
    MessageScreen(platform::Instance instance, platform::Window* window);
    ~MessageScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    void onShow() override;

private:
    platform::BitmapHandle bannerImage;
    platform::BitmapHandle pictureImage;
    platform::BitmapSize bannerSize;
    platform::BitmapSize pictureSize;
};

} // namespace harklet
