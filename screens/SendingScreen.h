// The upload of a recording, as the user sees it: while the level-meter strip
// scrolls, the identification (id/Identification) posts the recording and
// fetches the album art. A named song goes on to the result screen, a failure
// or 90 s without a reply to the message screen; the back key or the left soft
// key abandon the upload, or, once a reply has named a song, the picture's
// download (the song is stored without it).
#pragma once

#include "id/Identification.h"
#include "platform/drawing/Bitmap.h"
#include "ui/Screen.h"

#include <cstdint>

namespace harklet {

class SendingScreen : public Screen {
public:
    static constexpr uint32_t ANIMATION_TIMER = 200;
    // The identification's time-out runs on this screen's window too.
    static constexpr uint32_t TIMEOUT_TIMER = Identification::TIMEOUT_TIMER;
    static constexpr uint32_t ANIMATION_MILLISECONDS = 100;
    static constexpr int32_t SCROLL_STEP = 15;

    SendingScreen(platform::Instance instance, platform::Window* window);
    ~SendingScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    void onTimer(uint32_t id, int32_t param) override;
    void onUserMessage() override;
    void onShow() override;
    void onHide() override;

    // Aborts the identification's workers and waits for them; the end of the
    // run calls it before it deletes the recorder.
    void stopWorkers() { identification.stop(); }

    int32_t currentScrollOffset() const { return scrollOffset; }

private:
    // Goes where the identification's result leads.
    void follow(Identification::Result result);

    platform::BitmapHandle captionImage;
    platform::BitmapHandle stripImage;
    platform::BitmapHandle bannerImage;
    platform::BitmapHandle logoImage;
    platform::BitmapHandle cancelImage;
    platform::BitmapSize captionSize;
    platform::BitmapSize stripSize;
    platform::BitmapSize bannerSize;
    platform::BitmapSize logoSize;
    platform::BitmapSize cancelSize;
    int32_t scrollOffset = 0;
    // The showing's exchange with the server; each showing starts it anew.
    Identification identification;
};

} // namespace harklet
