#include "audio/RecordThread.h"

#include "audio/AudioRecorder.h"
#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"
#include "platform/threads/Threads.h"

#include <new>
#include <optional>

namespace harklet {

using namespace platform;

RecordThread::RecordThread(std::atomic<AudioRecorder*>& recorder, Window* window) : recorder(recorder), window(window)
{
}

void RecordThread::start()
{
    {
        std::lock_guard guard(recordThreadLock);
        ++recordThreadsRunning;
    }
    if (!createThread([this, started = showing] { run(started); })) {
        std::lock_guard guard(recordThreadLock);
        --recordThreadsRunning;
        recordFailed = showing;
        postMessage(window, WM_USER, 0, 0);
    }
}

void RecordThread::run(uint64_t started)
{
    {
        // Opening a device takes real time, which the program's clock follows.
        RealWork starting;
        std::lock_guard order(recordThreadOrder);
        startRecording(started);
    }
    std::lock_guard guard(recordThreadLock);
    if (--recordThreadsRunning == 0)
        recordThreadDone.notify_all();
}

void RecordThread::startRecording(uint64_t started)
{
    {
        std::lock_guard guard(recordThreadLock);
        // Cancelled before the device was asked for: nothing to start or stop.
        if (cancelledShowing == started)
            return;
        recordings.push_back(Recording{started, false});
        startingShowing = started;
    }
    // Only this thread ever sets the recorder; it is published whole, so the
    // window thread sees either none or a finished one.
    AudioRecorder* made = recorder.load();
    if (!made) {
        made = new (std::nothrow) AudioRecorder(window);
        recorder.store(made);
    }
    // No recorder at all is a recording that cannot start.
    int32_t result = made ? made->recordAudio() : RECORD_NO_MEMORY;

    std::lock_guard guard(recordThreadLock);
    startingShowing = 0;
    if (result != RECORD_STARTED) {
        // A failed start sends no completion notice.
        recordings.pop_back();
        if (cancelledShowing != started) {
            recordFailed = started;
            postMessage(window, WM_USER, 0, 0);
        } else if (made) {
            // A cancelled showing has nothing left to report to, and its
            // screen was left while this start ran: free the recorder here.
            made->reset();
        }
        return;
    }
    // A cancel came while the device was opening: it is stopped as soon as it
    // has started, so that it neither runs on nor reaches a later showing.
    if (cancelledShowing == started) {
        recordings.back().stopped = true;
        made->cancelRecording();
    }
}

void RecordThread::wait()
{
    std::unique_lock guard(recordThreadLock);
    recordThreadDone.wait(guard, [this] { return recordThreadsRunning == 0; });
}

bool RecordThread::takeFailure()
{
    uint64_t mine = showing;
    return recordFailed.compare_exchange_strong(mine, 0);
}

void RecordThread::cancel()
{
    std::lock_guard guard(recordThreadLock);
    cancelledShowing = showing;
    // A record thread still starting this showing's recording stops it itself
    // once it has started. Otherwise a recording in progress is stopped here;
    // its device still reports the buffer, and finish then sees the mark.
    if (startingShowing != showing) {
        if (AudioRecorder* current = recorder.load()) {
            if (!recordings.empty() && recordings.back().showing == showing)
                recordings.back().stopped = true;
            current->cancelRecording();
        }
    }
}

bool RecordThread::finish()
{
    std::optional<Recording> done;
    {
        std::lock_guard guard(recordThreadLock);
        if (!recordings.empty()) {
            done = recordings.front();
            recordings.pop_front();
        }
    }
    // A stopped recording was closed by its cancel; finishing it now could
    // close the recording that has begun since.
    if (!done || !done->stopped)
        if (AudioRecorder* current = recorder.load())
            current->finishRecording();
    return !done || done->showing == showing;
}

void RecordThread::release()
{
    // Resetting the recorder while a record thread is still starting a
    // recording would leave a device running that nothing can stop.
    std::lock_guard guard(recordThreadLock);
    if (startingShowing == 0)
        if (AudioRecorder* current = recorder.load())
            current->reset();
}

} // namespace harklet
