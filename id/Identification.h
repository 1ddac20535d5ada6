// One identification exchange with the server: a worker posts the recording;
// the reply becomes a tag, whose album art is fetched before the tag is saved.
// A failure or 90 s without a reply keeps the recording among the waiting
// ones; a reply asks for a pass of those. Everything but the requests runs on
// the window thread, which learns of the worker's progress by WM_USER.
//
// Each start has an exchange record of its own, shared with its worker. The
// worker touches only that record (never a screen), and reports by setting
// the record's stage before it posts WM_USER, so a late notice of an
// abandoned exchange finds the current record at another stage and is ignored.
#pragma once

#include "platform/resources/Resources.h"
#include "platform/window/Window.h"
#include "tags/Tag.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harklet {

class PendingSender;

// The client id sent with every identification request.
constexpr int32_t CLIENT_ID = 1017;

// "<server>?id=1017&ownerIdentifier=<owner>", the owner identifier
// percent-encoded outside letters, digits and "-._~".
std::string requestAddress(std::string_view server, std::u16string_view ownerId);

class Identification {
public:
    // The window's timers that bound the exchange; the screen that shows it
    // hands them on to onTimer.
    static constexpr uint32_t TIMEOUT_TIMER = 201;
    static constexpr uint32_t ALBUM_ART_TIMER = 202;
    static constexpr uint32_t TIMEOUT_MILLISECONDS = 90000;
    // A picture that takes longer counts as a failed download.
    static constexpr uint32_t ALBUM_ART_MILLISECONDS = 10000;
    // How long stop() waits for the workers after aborting them.
    static constexpr int32_t STOP_MILLISECONDS = 5000;

    // What a notice or a timer leaves for the screen to do.
    enum class Result {
        NONE,       // nothing yet, or the notice of an abandoned exchange
        FAILED,     // the upload failed or timed out; the recording waits to be sent again
        IDENTIFIED, // the reply is stored; takeTag gives its tag (none for no match)
    };

    Identification(platform::Instance instance, platform::Window* window);
    ~Identification();
    Identification(const Identification&) = delete;
    Identification& operator=(const Identification&) = delete;

    // Begins an exchange that posts the recording (the upload image, which
    // must stay put until the exchange ends) for the owner to the server.
    // Nothing to send, or no thread to send it, is an upload that failed: its
    // notice is posted all the same. The waiting recordings' sender is asked
    // for a pass once the server has replied.
    void start(std::span<const uint8_t> recording, std::u16string_view ownerId, std::string serverUrl,
               PendingSender& waiting);
    // Abandons the running exchange: its requests are aborted and it reports nothing.
    void cancel();
    // The user leaves: as cancel, but once the reply has named a song it is the
    // user's, and it is stored with an empty picture (shown as the placeholder)
    // rather than lost with its number.
    void leave();
    // The window thread's part on the worker's WM_USER notice and on the two timers.
    Result onNotice();
    Result onTimer(uint32_t id);
    // The tag of an exchange that ended IDENTIFIED, saved.
    TagPointer takeTag() { return std::move(identified); }
    // Leaves (a named song is stored), then aborts every worker and waits for
    // each, at most STOP_MILLISECONDS in all; the end of the run calls it
    // before it deletes the recorder.
    void stop();

private:
    struct Exchange;

    static void sendRecording(const std::shared_ptr<Exchange>& exchange);
    Result handleReply();
    Result finishWithArt(const uint8_t* bytes, int32_t size);
    Result finish();
    Result fail();
    void pruneWorkers();

    platform::Instance instance;
    platform::Window* window;
    // The running exchange; none before the first start and once it has ended.
    std::shared_ptr<Exchange> exchange;
    // Fixed by start, for the waiting recordings.
    std::span<const uint8_t> recording;
    // When the exchange began, the end of its recording, as a file time.
    uint64_t recordedAt = 0;
    std::u16string ownerId;
    std::string serverUrl;
    PendingSender* waiting = nullptr;
    // The tag of the reply while its album art is fetched.
    TagPointer pendingTag;
    // The tag of the exchange that ended IDENTIFIED, until the screen takes it.
    TagPointer identified;
    // Every worker not yet joined, with its exchange.
    std::vector<std::pair<std::shared_ptr<Exchange>, std::thread>> workers;
};

} // namespace harklet
