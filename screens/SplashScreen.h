// The start-up picture, centred on white. It hands over to the main menu after
// three seconds or at the first key (a tap on the soft-key band counts as one),
// and leaves no history entry, so no back action ever leads here again.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "ui/Screen.h"

namespace harklet {

class SplashScreen : public Screen {
public:
    SplashScreen(platform::Instance instance, platform::Window* window);
    ~SplashScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    void onTimer(uint32_t id, int32_t param) override;
    void onShow() override;
    void onHide() override;

    static constexpr uint32_t SPLASH_TIMER = 1;
    static constexpr uint32_t SPLASH_MILLISECONDS = 3000;

private:
    void leaveSplash();

    platform::BitmapHandle splashImage;
    platform::BitmapSize splashSize;
};

} // namespace harklet
