/*
 * Resends stored recordings from a worker thread while a second thread enforces a time limit on
 * each request. sendAll only leaves a request; run picks it up, goes through the stored recordings
 * and hands each one that loads to sendOne, which uploads it, parses the reply, fetches the album
 * art and saves the tag. begin and end bracket a network request and publish its handler in
 * current_, so that hold, stop and the watchdog can abort it from other threads. The flags, the
 * hold count and current_ are shared under lock_, and both threads sleep on one condition
 * variable.
 */
#include "id/PendingSender.h"

#include "core/Log.h"
#include "id/Identification.h"
#include "id/ReplyParser.h"
#include "net/HTTPHandler.h"
#include "platform/files/DeviceFiles.h"
#include "tags/TagStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

namespace harklet {

namespace {

// Seconds from 1 January 1601 to 1 January 1970, and file-time units per second.
constexpr uint64_t FILE_TIME_EPOCH_OFFSET = 11644473600ull;
constexpr uint64_t FILE_TIME_UNITS_PER_SECOND = 10000000ull;
// The picture of a download that delivered nothing: 0 bytes.
constexpr uint8_t NO_BYTES[1] = {0};

// Dates a tag's files by their recording: the history takes the earlier of a
// file's birth and modification times, and the birth time is the moment of
// this save.
void dateTagFiles(int32_t number, uint64_t recorded)
{
    // A file time of 116444736005000000 divides to 11644473600 seconds, which less the offset is
    // 0, with 5000000 units left over; at 100 ns each they make half a second into 1970.
    int64_t seconds = int64_t(recorded / FILE_TIME_UNITS_PER_SECOND) - int64_t(FILE_TIME_EPOCH_OFFSET);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds;
    times[0].tv_nsec = times[1].tv_nsec = long(recorded % FILE_TIME_UNITS_PER_SECOND) * 100;
    for (const auto& devicePath : {TagStore::datPath(number), TagStore::jpgPath(number)})
        if (auto path = platform::hostPath(devicePath))
            ::utimensat(AT_FDCWD, path->c_str(), times, 0);
}

} // namespace

PendingSender::PendingSender(platform::Instance instance) : instance_(instance)
{
    try {
        worker_ = std::thread(&PendingSender::run, this);
        watchdog_ = std::thread(&PendingSender::watch, this);
    } catch (const std::system_error&) {
        writeLog("Waiting recordings cannot be sent: no thread to send them\r\n");
        stop();
    }
}

PendingSender::~PendingSender() { stop(); }

void PendingSender::sendAll(std::string serverUrl)
{
    std::lock_guard guard(lock_);
    // A pass already running keeps the address it copied at its start; this one serves the next
    // pass. Requests made before that pass starts merge into one.
    server_ = std::move(serverUrl);
    requested_ = true;
    changed_.notify_all();
}

void PendingSender::hold()
{
    std::lock_guard guard(lock_);
    ++holds_;
    if (current_) {
        // Set under the same lock as the abort, so that end() reports an interruption and not an
        // ordinary failed request.
        interrupted_ = true;
        current_->abort();
    }
}

void PendingSender::release()
{
    std::lock_guard guard(lock_);
    if (holds_ > 0)
        --holds_;
    // Both threads wait on the same variable, so waking just one could pick the watchdog and leave
    // the worker asleep.
    changed_.notify_all();
}

bool PendingSender::busy()
{
    std::lock_guard guard(lock_);
    return !stopped_ && (requested_ || running_);
}

void PendingSender::stop()
{
    std::unique_lock guard(lock_);
    if (stopped_)
        return;
    stopped_ = true;
    stopping_ = true;
    interrupted_ = true;
    if (current_)
        current_->abort();
    changed_.notify_all();
    // The wait gives up the lock, which the worker needs to finish its request and set
    // workerDone_. A worker that never started has nothing to wait for.
    bool done = !worker_.joinable() || changed_.wait_for(guard, STOP_LIMIT, [this] { return workerDone_; });
    guard.unlock();
    if (worker_.joinable()) {
        if (done) {
            worker_.join();
        } else {
            // Rather than hang the end of the run; it holds nothing of the program's but its handler.
            writeLog("PendingSender::stop: the sender did not stop in time\r\n");
            worker_.detach();
        }
    }
    if (watchdog_.joinable())
        watchdog_.join();
}

void PendingSender::watch()
{
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (current_ && std::chrono::steady_clock::now() >= deadline_) {
            timedOut_ = true;
            current_->abort();
            // Without the reset the deadline would stay in the past and this loop would spin,
            // aborting the same handler again and again.
            current_.reset();
        }
        if (current_)
            changed_.wait_until(guard, deadline_);
        else
            changed_.wait(guard);
    }
}

bool PendingSender::begin(const std::shared_ptr<HTTPHandler>& handler, std::chrono::milliseconds limit)
{
    std::lock_guard guard(lock_);
    // A hold that came between two requests counts as one that aborted the next.
    if (holds_ > 0 || stopping_)
        interrupted_ = true;
    // The flag stays set until run() closes the pass, so once a request was interrupted no later
    // one of that pass starts, even if the hold is released meanwhile.
    if (interrupted_)
        return false;
    current_ = handler;
    timedOut_ = false;
    deadline_ = std::chrono::steady_clock::now() + limit;
    // Wakes the watchdog, which sleeps without a deadline while no request is in flight.
    changed_.notify_all();
    return true;
}

PendingSender::Ending PendingSender::end()
{
    std::lock_guard guard(lock_);
    current_.reset();
    // An interruption outranks a timeout: the pass must stop then, not go on to the next
    // recording.
    return interrupted_ ? Ending::INTERRUPTED : timedOut_ ? Ending::TIMED_OUT : Ending::DONE;
}

void PendingSender::run()
{
    std::unique_lock guard(lock_);
    while (true) {
        changed_.wait(guard, [this] { return stopping_ || (requested_ && holds_ == 0); });
        if (stopping_)
            break;
        // Cleared before the lock is given up, so a sendAll during the pass sets it again and
        // brings another pass.
        requested_ = false;
        running_ = true;
        interrupted_ = false;
        std::string server = server_;
        guard.unlock();

        for (const std::string& name : PendingRecordings::names()) {
            std::optional<PendingRecording> recording = PendingRecordings::load(name);
            if (!recording) {
                PendingRecordings::setAside(name);
                continue;
            }
            // Runs without the lock, so hold() and stop() can get in. After a failure or a missing
            // match the pass goes on to the next recording.
            Outcome outcome = sendOne(name, *recording, server);
            if (outcome == Outcome::INTERRUPTED)
                break;
        }

        guard.lock();
        running_ = false;
        // A pass cut short by the user's identification goes on after it.
        if (interrupted_ && !stopping_)
            requested_ = true;
        interrupted_ = false;
        changed_.notify_all();
    }
    workerDone_ = true;
    changed_.notify_all();
}

PendingSender::Outcome PendingSender::sendOne(const std::string& name, const PendingRecording& recording,
                                              const std::string& server)
{
    const std::string label = "pending/" + name;
    std::string address = requestAddress(server, recording.ownerId);
    auto upload = std::make_shared<HTTPHandler>(instance_, nullptr);
    if (!begin(upload, UPLOAD_LIMIT))
        return Outcome::INTERRUPTED;
    int32_t result = upload->open();
    if (result == HTTP_SUCCESS)
        result = upload->post(address.c_str(), recording.image.data(), uint32_t(recording.image.size()));
    if (end() == Ending::INTERRUPTED)
        return Outcome::INTERRUPTED;
    if (result != HTTP_SUCCESS) {
        writeLog("The waiting recording " + label + " could not be sent (" + std::to_string(result) +
                 "); it waits for the next try\r\n");
        return Outcome::FAILED;
    }

    TagPointer tag = upload->body() ? parseReply(std::string_view(upload->body(), upload->bodyLength())) : nullptr;
    upload.reset();
    if (!tag) {
        writeLog("The waiting recording " + label + " found no match; dropped\r\n");
        PendingRecordings::remove(name);
        return Outcome::NO_MATCH;
    }

    // Declared outside the block because tag->albumArt points into this handler's body, which must
    // live until save() has written it.
    std::shared_ptr<HTTPHandler> art;
    if (tag->albumArtUrl != "null") {
        art = std::make_shared<HTTPHandler>(instance_, nullptr);
        if (!begin(art, ALBUM_ART_LIMIT))
            return Outcome::INTERRUPTED;
        // As in the user's own identification, a failed download is a picture of 0 bytes.
        if (art->open() == HTTP_SUCCESS)
            art->get(tag->albumArtUrl.c_str());
        Ending ending = end();
        if (ending == Ending::INTERRUPTED)
            return Outcome::INTERRUPTED;
        if (ending == Ending::DONE && art->body()) {
            tag->albumArt = reinterpret_cast<const uint8_t*>(art->body());
            tag->albumArtSize = int32_t(art->bodyLength());
        } else {
            tag->albumArt = NO_BYTES;
            tag->albumArtSize = 0;
        }
    }
    tag->save();
    tag->albumArt = nullptr;
    tag->albumArtSize = 0;
    // The files must exist before they can be dated, so this follows save(). The recording is
    // removed last; an interruption further up leaves it stored, and the next pass uploads it
    // afresh.
    dateTagFiles(tag->number, recording.recorded);
    PendingRecordings::remove(name);
    writeLog("The waiting recording " + label + " was identified and stored as tag " + std::to_string(tag->number) +
             "\r\n");
    return Outcome::STORED;
}

} // namespace harklet
