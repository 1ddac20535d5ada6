#include "screens/SendingScreen.h"

#include "audio/AudioRecorder.h"
#include "core/Log.h"
#include "core/TextConversion.h"
#include "id/PendingSender.h"
#include "id/ReplyParser.h"
#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"
#include "platform/sound/Sound.h"
#include "screens/ListeningScreen.h"
#include "screens/ResultScreen.h"
#include "ui/App.h"
#include "ui/Drawing.h"

#include <chrono>
#include <system_error>

namespace harklet {

using namespace platform;

namespace {

constexpr int32_t CAPTION_PICTURE = 178;
constexpr int32_t STRIP_PICTURE = 122;
constexpr int32_t BANNER_PICTURE = 113;
constexpr int32_t LOGO_PICTURE = 175;
constexpr int32_t CANCEL_PICTURE = 177;
constexpr const char16_t* SEND_SOUND = u"#160";
// The cancel label's distance from the left edge.
constexpr int32_t CANCEL_LEFT = 20;
// The picture of a download that delivered nothing: 0 bytes.
constexpr uint8_t NO_BYTES[1] = {0};

} // namespace

// One showing's exchange. The window thread and the worker change it only
// under its lock; the worker reads nothing else of the program.
struct SendingScreen::Exchange {
    enum class Stage {
        UPLOADING,     // the worker posts the recording
        UPLOAD_FAILED, // the worker could not open or post; it has ended
        REPLIED,       // the reply is in handler's body; the worker waits for the next step
        FETCHING_ART,  // the worker fetches artUrl
        ART_FETCHED,   // the picture is in handler's body; the worker has ended
        ENDED,         // abandoned or finished: the worker ends without a notice
    };

    std::mutex lock;
    std::condition_variable changed;
    Stage stage = Stage::UPLOADING;
    bool workerDone = false;
    // The request in flight (the upload, later the album art), so that a cancel can abort it.
    std::shared_ptr<HTTPHandler> handler;

    // Fixed before the worker starts.
    platform::Instance instance = nullptr;
    platform::Window* window = nullptr;
    std::string address;
    const uint8_t* recording = nullptr;
    uint32_t recordingSize = 0;
    // Set with FETCHING_ART.
    std::string artUrl;
    // Held from the start of the showing until the worker ends, so that a
    // virtual clock follows real time from the first moment of the exchange
    // (the requests mark only themselves).
    std::unique_ptr<platform::RealWork> inFlight;

    // Ends the exchange: the request in flight returns at once and the worker
    // reports nothing more. Caller holds the lock.
    void end()
    {
        stage = Stage::ENDED;
        if (handler)
            handler->abort();
        changed.notify_all();
    }
};

SendingScreen::SendingScreen(Instance instance, Window* window) : Screen(instance, window)
{
    captionImage = loadImageResource(instance, CAPTION_PICTURE);
    stripImage = loadImageResource(instance, STRIP_PICTURE);
    bannerImage = loadImageResource(instance, BANNER_PICTURE);
    logoImage = loadImageResource(instance, LOGO_PICTURE);
    cancelImage = loadImageResource(instance, CANCEL_PICTURE);
    captionSize = sizeOf(captionImage.get());
    stripSize = sizeOf(stripImage.get());
    bannerSize = sizeOf(bannerImage.get());
    logoSize = sizeOf(logoImage.get());
    cancelSize = sizeOf(cancelImage.get());
}

SendingScreen::~SendingScreen()
{
    killTimer(window, ANIMATION_TIMER);
    killTimer(window, TIMEOUT_TIMER);
    killTimer(window, ALBUM_ART_TIMER);
    stopWorkers();
}

std::string SendingScreen::percentEncode(std::string_view value)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0xF];
        }
    }
    return encoded;
}

std::string SendingScreen::requestAddress(std::string_view server, std::u16string_view ownerId)
{
    // Encoded, so that an identifier with a blank, '&' or '=' cannot change the query.
    std::string address(server);
    address += "?id=" + std::to_string(CLIENT_ID) + "&ownerIdentifier=";
    address += percentEncode(toNarrow(ownerId));
    return address;
}

void SendingScreen::onShow()
{
    pruneWorkers();
    pendingTag.reset();
    recordedAt = PendingRecordings::now();
    app.pendingSender->hold();
    playSound(SEND_SOUND, instance, SND_RESOURCE | SND_ASYNC);
    setTimer(window, TIMEOUT_TIMER, TIMEOUT_MILLISECONDS);

    // The settings as they stand now: the file may have changed since the start.
    readSettings();
    exchange = std::make_shared<Exchange>();
    exchange->instance = instance;
    exchange->window = window;
    exchange->address = requestAddress(app.idServerUrl, app.ownerId);
    if (AudioRecorder* recorder = app.recorder.load()) {
        exchange->recording = recorder->wavImage();
        exchange->recordingSize = recorder->imageSize();
    }
    bool started = false;
    if (exchange->recording) {
        exchange->inFlight = std::make_unique<RealWork>();
        try {
            workers.emplace_back(exchange, std::thread(sendRecording, exchange));
            started = true;
        } catch (const std::system_error&) {
        }
    }
    // Nothing to send, or no thread to send it: an upload that failed.
    if (!started) {
        exchange->inFlight.reset();
        exchange->stage = Exchange::Stage::UPLOAD_FAILED;
        postMessage(window, WM_USER, 0, 0);
    }
    setTimer(window, ANIMATION_TIMER, ANIMATION_MILLISECONDS);
}

void SendingScreen::onHide()
{
    cancel();
    app.pendingSender->release();
    killTimer(window, ANIMATION_TIMER);
    killTimer(window, TIMEOUT_TIMER);
    killTimer(window, ALBUM_ART_TIMER);
}

void SendingScreen::sendRecording(const std::shared_ptr<Exchange>& x)
{
    using Stage = Exchange::Stage;
    // The handlers are given no window: the worker posts the notice itself,
    // once the exchange's stage says what it means.
    auto notify = [&x](Stage stage) {
        {
            std::lock_guard guard(x->lock);
            if (x->stage == Stage::ENDED)
                return false;
            x->stage = stage;
        }
        postMessage(x->window, WM_USER, 0, 0);
        return true;
    };
    auto install = [&x](const std::shared_ptr<HTTPHandler>& handler) {
        std::lock_guard guard(x->lock);
        if (x->stage == Stage::ENDED)
            return false;
        x->handler = handler;
        return true;
    };
    auto finished = [&x] {
        std::lock_guard guard(x->lock);
        x->workerDone = true;
        x->inFlight.reset();
        x->changed.notify_all();
    };

    auto upload = std::make_shared<HTTPHandler>(x->instance, nullptr);
    if (!install(upload))
        return finished();
    int32_t result = upload->open();
    if (result == HTTP_SUCCESS)
        result = upload->post(x->address.c_str(), x->recording, x->recordingSize);
    if (!notify(result == HTTP_SUCCESS ? Stage::REPLIED : Stage::UPLOAD_FAILED) || result != HTTP_SUCCESS)
        return finished();

    // The window thread parses the reply and says whether a picture is wanted.
    bool wanted;
    {
        std::unique_lock guard(x->lock);
        x->changed.wait(guard, [&x] { return x->stage == Stage::FETCHING_ART || x->stage == Stage::ENDED; });
        wanted = x->stage == Stage::FETCHING_ART;
    }
    if (!wanted)
        return finished();
    auto art = std::make_shared<HTTPHandler>(x->instance, nullptr);
    if (!install(art))
        return finished();
    // Neither result matters: a failed download is a picture of 0 bytes.
    if (art->open() == HTTP_SUCCESS)
        art->get(x->artUrl.c_str());
    notify(Stage::ART_FETCHED);
    finished();
}

void SendingScreen::cancel()
{
    pendingTag.reset();
    if (!exchange)
        return;
    {
        std::lock_guard guard(exchange->lock);
        exchange->end();
        exchange->handler.reset();
    }
    exchange.reset();
}

void SendingScreen::showFailure()
{
    // The recording waits for the network, to be sent again in the background.
    if (AudioRecorder* recorder = app.recorder.load(); recorder && recorder->wavImage())
        PendingRecordings::keepFailed({recorder->wavImage(), recorder->imageSize()}, recordedAt, app.ownerId);
    switchScreen(SEND_FAILED_SCREEN);
}

int32_t SendingScreen::onKey(uint32_t key, int32_t keyData)
{
    if (key == VK_ESCAPE || key == VK_F1) {
        // Once the reply has named a song it is the user's: leaving during the
        // picture's download stores the tag with an empty picture (shown as the
        // placeholder) rather than losing it and its number.
        if (pendingTag) {
            pendingTag->albumArt = NO_BYTES;
            pendingTag->albumArtSize = 0;
            pendingTag->save();
            pendingTag->albumArt = nullptr;
        }
        cancel();
        switchScreen(popHistory());
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    return 0;
}

void SendingScreen::onTimer(uint32_t id, int32_t param)
{
    if (id == ANIMATION_TIMER) {
        scrollOffset += SCROLL_STEP;
        if (scrollOffset > stripSize.width)
            scrollOffset = 0;
    } else if (id == TIMEOUT_TIMER) {
        cancel();
        showFailure();
    } else if (id == ALBUM_ART_TIMER) {
        killTimer(window, ALBUM_ART_TIMER);
        if (exchange && pendingTag)
            finishWithArt(NO_BYTES, 0);
    }
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
}

void SendingScreen::onUserMessage()
{
    // A notice with no exchange of this showing behind it comes from an
    // abandoned one; so does one that finds the exchange still at work.
    if (!exchange)
        return;
    Exchange::Stage stage;
    std::shared_ptr<HTTPHandler> handler;
    {
        std::lock_guard guard(exchange->lock);
        stage = exchange->stage;
        handler = exchange->handler;
    }
    switch (stage) {
    case Exchange::Stage::UPLOAD_FAILED:
        cancel();
        showFailure();
        break;
    case Exchange::Stage::REPLIED:
        handleReply();
        break;
    case Exchange::Stage::ART_FETCHED:
        if (handler && handler->body())
            finishWithArt(reinterpret_cast<const uint8_t*>(handler->body()), int32_t(handler->bodyLength()));
        else
            finishWithArt(NO_BYTES, 0);
        break;
    default:
        break;
    }
}

void SendingScreen::handleReply()
{
    std::shared_ptr<HTTPHandler> upload;
    {
        std::lock_guard guard(exchange->lock);
        upload = std::move(exchange->handler);
    }
    TagPointer tag = upload && upload->body() ? parseReply(std::string_view(upload->body(), upload->bodyLength()))
                                              : nullptr;
    upload.reset();
    // The server is reachable again: the waiting recordings follow once this exchange is over.
    app.pendingSender->sendAll(app.idServerUrl);
    // The reply is in: from here on only the album art's own bound applies.
    killTimer(window, TIMEOUT_TIMER);
    if (tag && tag->albumArtUrl != "null") {
        pendingTag = tag;
        {
            std::lock_guard guard(exchange->lock);
            exchange->artUrl = tag->albumArtUrl;
            exchange->stage = Exchange::Stage::FETCHING_ART;
            exchange->changed.notify_all();
        }
        setTimer(window, ALBUM_ART_TIMER, ALBUM_ART_MILLISECONDS);
        return;
    }
    pendingTag = std::move(tag);
    finish();
}

void SendingScreen::finishWithArt(const uint8_t* bytes, int32_t size)
{
    killTimer(window, ALBUM_ART_TIMER);
    // The bytes stay the download's: the tag points at them only while it is saved.
    pendingTag->albumArt = bytes;
    pendingTag->albumArtSize = size;
    finish();
}

void SendingScreen::finish()
{
    TagPointer tag = std::move(pendingTag);
    if (tag) {
        tag->save();
        tag->albumArt = nullptr;
        tag->albumArtSize = 0;
    }
    cancel();
    switchScreen(RESULT_SCREEN);
    if (auto* result = dynamic_cast<ResultScreen*>(currentScreenObject()))
        result->setTag(std::move(tag));
}

void SendingScreen::pruneWorkers()
{
    std::erase_if(workers, [](auto& worker) {
        std::lock_guard guard(worker.first->lock);
        if (!worker.first->workerDone)
            return false;
        worker.second.join();
        return true;
    });
}

void SendingScreen::stopWorkers()
{
    cancel();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WORKER_STOP_MILLISECONDS);
    for (auto& [x, thread] : workers) {
        std::unique_lock guard(x->lock);
        x->end();
        if (x->changed.wait_until(guard, deadline, [&x = x] { return x->workerDone; })) {
            guard.unlock();
            thread.join();
        } else {
            // Rather than hang the end of the run. It holds its exchange and
            // handler itself; an abort returns within milliseconds, so this
            // is a last resort.
            guard.unlock();
            writeLog("SendingScreen::stopWorkers: a worker did not stop in time\r\n");
            thread.detach();
        }
    }
    workers.clear();
}

void SendingScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    drawImage(dc, bannerImage.get(), centred(rc.right, bannerSize.width), 0);
    int32_t third = (rc.bottom - rc.top - bannerSize.height) / 3;
    drawImage(dc, captionImage.get(), centred(rc.right, captionSize.width),
              rc.top + bannerSize.height + third / 2 - captionSize.height / 2);
    int32_t stripY = rc.top + bannerSize.height + third + third / 2 - stripSize.height / 2;
    int32_t copies = ListeningScreen::stripCopies(app.screenWidth, stripSize.width);
    for (int32_t i = 0; i < copies; ++i)
        drawImage(dc, stripImage.get(), i * stripSize.width - scrollOffset, stripY);
    drawImage(dc, logoImage.get(), rc.right - logoSize.width, rc.bottom - logoSize.height);
    drawImage(dc, cancelImage.get(), rc.left + CANCEL_LEFT, rc.bottom - cancelSize.height);
    copyBackBuffer(ps, rc);
}

} // namespace harklet
