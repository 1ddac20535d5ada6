// The upload of a recording: while the level-meter strip scrolls, a worker
// posts the recording to the identification server; the reply becomes a tag,
// whose album art is fetched before the tag is saved and shown on the result
// screen. A failure or 90 s without a reply lead to the message screen; the
// back key or the left soft key abandon the upload, or, once a reply has
// named a song, the picture's download (the song is stored without it).
//
// Each showing has an exchange record of its own, shared with its worker. The
// worker touches only that record (never a screen), and reports by setting
// the record's stage before it posts WM_USER, so a late notice of an
// abandoned showing finds the current record at another stage and is ignored.
#pragma once

#include "net/HTTPHandler.h"
#include "platform/drawing/Bitmap.h"
#include "tags/Tag.h"
#include "ui/Screen.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harklet {

// The client id sent with every identification request.
constexpr int32_t CLIENT_ID = 1017;

class SendingScreen : public Screen {
public:
    static constexpr uint32_t ANIMATION_TIMER = 200;
    static constexpr uint32_t TIMEOUT_TIMER = 201;
    static constexpr uint32_t ALBUM_ART_TIMER = 202;
    static constexpr uint32_t ANIMATION_MILLISECONDS = 100;
    static constexpr uint32_t TIMEOUT_MILLISECONDS = 90000;
    // A picture that takes longer counts as a failed download.
    static constexpr uint32_t ALBUM_ART_MILLISECONDS = 10000;
    static constexpr int32_t SCROLL_STEP = 15;
    // How long the end of the run waits for a worker after aborting it.
    static constexpr int32_t WORKER_STOP_MILLISECONDS = 5000;

    SendingScreen(platform::Instance instance, platform::Window* window);
    ~SendingScreen() override;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    void onTimer(uint32_t id, int32_t param) override;
    void onUserMessage() override;
    void onShow() override;
    void onHide() override;

    // Abandons the running exchange: its requests are aborted and it reports nothing.
    void cancel();
    // Aborts every worker and waits for each, at most WORKER_STOP_MILLISECONDS in
    // all; the end of the run calls it before it deletes the recorder.
    void stopWorkers();

    // "<server>?id=1017&ownerIdentifier=<owner>", the owner identifier
    // percent-encoded outside letters, digits and "-._~".
    static std::string requestAddress(std::string_view server, std::u16string_view ownerId);
    // The query value with every byte outside the unreserved set as %XX.
    static std::string percentEncode(std::string_view value);

    int32_t currentScrollOffset() const { return scrollOffset; }

private:
    struct Exchange;

    static void sendRecording(const std::shared_ptr<Exchange>& exchange);
    void showFailure();
    void handleReply();
    void finishWithArt(const uint8_t* bytes, int32_t size);
    void finish();
    void pruneWorkers();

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
    // When the showing began, the end of its recording, as a file time.
    uint64_t recordedAt = 0;
    // The showing's exchange; none when the screen is not shown or the exchange has ended.
    std::shared_ptr<Exchange> exchange;
    // The tag of the reply while its album art is fetched.
    TagPointer pendingTag;
    // Every worker not yet joined, with its exchange.
    std::vector<std::pair<std::shared_ptr<Exchange>, std::thread>> workers;
};

} // namespace harklet
