// Sends the waiting recordings again, in the background: one pass, oldest
// first and one at a time, whenever asked (at start-up and after an exchange
// that reached the server). A recording the server names becomes a tag dated
// when it was recorded, a "no match" is dropped, a failure leaves it waiting.
// While the user's own identification is under way (hold) nothing is sent: the
// send in flight is aborted and its recording waits for the next pass.
#pragma once

#include "id/PendingRecordings.h"
#include "platform/resources/Resources.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace harklet {

class HTTPHandler;

class PendingSender {
public:
    // The bounds of the user's own exchange (Identification).
    static constexpr std::chrono::milliseconds UPLOAD_LIMIT{90000};
    static constexpr std::chrono::milliseconds ALBUM_ART_LIMIT{10000};
    // How long stop() waits for the worker after aborting it.
    static constexpr std::chrono::milliseconds STOP_LIMIT{5000};

    explicit PendingSender(platform::Instance instance);
    ~PendingSender();
    PendingSender(const PendingSender&) = delete;
    PendingSender& operator=(const PendingSender&) = delete;

    // Asks for a pass against the given server; it starts once nothing holds it.
    void sendAll(std::string serverUrl);
    // The user's identification begins and ends; holds nest.
    void hold();
    void release();
    // Aborts the send in flight (its recording stays) and ends the threads.
    void stop();
    // True while a pass is asked for or under way.
    bool busy();

private:
    enum class Outcome { STORED, NO_MATCH, FAILED, INTERRUPTED };

    void run();
    void watch();
    Outcome sendOne(const std::string& name, const PendingRecording& recording, const std::string& server);
    // Installs the handler as the request in flight, bounded by limit; false
    // when the pass was interrupted before it could start.
    bool begin(const std::shared_ptr<HTTPHandler>& handler, std::chrono::milliseconds limit);
    enum class Ending { DONE, TIMED_OUT, INTERRUPTED };
    // Ends the request in flight and says what ended it.
    Ending end();

    platform::Instance instance_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool running_ = false;
    bool stopping_ = false;
    bool interrupted_ = false;
    bool timedOut_ = false;
    int holds_ = 0;
    std::string server_;
    std::shared_ptr<HTTPHandler> current_;
    std::chrono::steady_clock::time_point deadline_;
    // Set once stop() has ended the threads.
    bool stopped_ = false;
    std::thread worker_;
    std::thread watchdog_;
    bool workerDone_ = false;
};

} // namespace harklet
