#include "id/Identification.h"

#include "core/Log.h"
#include "core/TextConversion.h"
#include "id/PendingRecordings.h"
#include "id/PendingSender.h"
#include "id/ReplyParser.h"
#include "net/HTTPHandler.h"
#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace harklet {

using namespace platform;

namespace {

// The picture of a download that delivered nothing: 0 bytes.
constexpr uint8_t NO_BYTES[1] = {0};

// The query value with every byte outside the unreserved set as %XX.
std::string percentEncode(std::string_view value)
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

} // namespace

std::string requestAddress(std::string_view server, std::u16string_view ownerId)
{
    // Encoded, so that an identifier with a blank, '&' or '=' cannot change the query.
    std::string address(server);
    address += "?id=" + std::to_string(CLIENT_ID) + "&ownerIdentifier=";
    address += percentEncode(toNarrow(ownerId));
    return address;
}

// One exchange. The window thread and the worker change it only under its
// lock; the worker reads nothing else of the program.
struct Identification::Exchange {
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
    // Held from the start of the exchange until the worker ends, so that a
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

Identification::Identification(Instance instance, Window* window) : instance(instance), window(window) {}

Identification::~Identification() { stop(); }

void Identification::start(std::span<const uint8_t> image, std::u16string_view owner, std::string server,
                           PendingSender& sender)
{
    pruneWorkers();
    cancel();
    identified.reset();
    recordedAt = PendingRecordings::now();
    recording = image;
    ownerId = owner;
    serverUrl = std::move(server);
    waiting = &sender;
    setTimer(window, TIMEOUT_TIMER, TIMEOUT_MILLISECONDS);

    exchange = std::make_shared<Exchange>();
    exchange->instance = instance;
    exchange->window = window;
    exchange->address = requestAddress(serverUrl, ownerId);
    exchange->recording = recording.data();
    exchange->recordingSize = uint32_t(recording.size());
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
}

void Identification::sendRecording(const std::shared_ptr<Exchange>& x)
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

void Identification::cancel()
{
    killTimer(window, TIMEOUT_TIMER);
    killTimer(window, ALBUM_ART_TIMER);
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

void Identification::leave()
{
    if (pendingTag) {
        pendingTag->albumArt = NO_BYTES;
        pendingTag->albumArtSize = 0;
        pendingTag->save();
        pendingTag->albumArt = nullptr;
    }
    cancel();
}

Identification::Result Identification::fail()
{
    cancel();
    // The recording waits for the network, to be sent again in the background.
    if (recording.data())
        PendingRecordings::keepFailed(recording, recordedAt, ownerId);
    return Result::FAILED;
}

Identification::Result Identification::onTimer(uint32_t id)
{
    if (id == TIMEOUT_TIMER)
        return fail();
    if (id == ALBUM_ART_TIMER) {
        killTimer(window, ALBUM_ART_TIMER);
        if (exchange && pendingTag)
            return finishWithArt(NO_BYTES, 0);
    }
    return Result::NONE;
}

Identification::Result Identification::onNotice()
{
    // A notice with no exchange behind it comes from an abandoned one; so
    // does one that finds the exchange still at work.
    if (!exchange)
        return Result::NONE;
    Exchange::Stage stage;
    std::shared_ptr<HTTPHandler> handler;
    {
        std::lock_guard guard(exchange->lock);
        stage = exchange->stage;
        handler = exchange->handler;
    }
    switch (stage) {
    case Exchange::Stage::UPLOAD_FAILED: return fail();
    case Exchange::Stage::REPLIED: return handleReply();
    case Exchange::Stage::ART_FETCHED:
        // The bytes stay the download's, held here until the tag is saved.
        if (handler && handler->body())
            return finishWithArt(reinterpret_cast<const uint8_t*>(handler->body()), int32_t(handler->bodyLength()));
        return finishWithArt(NO_BYTES, 0);
    default: return Result::NONE;
    }
}

Identification::Result Identification::handleReply()
{
    std::shared_ptr<HTTPHandler> upload;
    {
        std::lock_guard guard(exchange->lock);
        upload = std::move(exchange->handler);
    }
    TagPointer tag =
        upload && upload->body() ? parseReply(std::string_view(upload->body(), upload->bodyLength())) : nullptr;
    upload.reset();
    // The server is reachable again: the waiting recordings follow once this exchange is over.
    waiting->sendAll(serverUrl);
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
        return Result::NONE;
    }
    pendingTag = std::move(tag);
    return finish();
}

Identification::Result Identification::finishWithArt(const uint8_t* bytes, int32_t size)
{
    killTimer(window, ALBUM_ART_TIMER);
    // The bytes stay the download's: the tag points at them only while it is saved.
    pendingTag->albumArt = bytes;
    pendingTag->albumArtSize = size;
    return finish();
}

Identification::Result Identification::finish()
{
    TagPointer tag = std::move(pendingTag);
    if (tag) {
        tag->save();
        tag->albumArt = nullptr;
        tag->albumArtSize = 0;
    }
    cancel();
    identified = std::move(tag);
    return Result::IDENTIFIED;
}

void Identification::pruneWorkers()
{
    std::erase_if(workers, [](auto& worker) {
        std::lock_guard guard(worker.first->lock);
        if (!worker.first->workerDone)
            return false;
        worker.second.join();
        return true;
    });
}

void Identification::stop()
{
    // A song the reply named is kept at the end of the run as when the user leaves.
    leave();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_MILLISECONDS);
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

} // namespace harklet
