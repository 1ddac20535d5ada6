// The record threads of the listening screen's showings and their bookkeeping.
// Opening a capture device takes real time, so each showing's recording is
// started on a thread of its own; the showing numbers keep a recording, its
// failure and its completion from reaching any showing but the one that
// started them. Every operation but the thread's own runs on the window thread.
#pragma once

#include "platform/window/Window.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace harklet {

class AudioRecorder;

class RecordThread {
public:
    // The recorder is made in the slot on first use, and notices go to the window.
    RecordThread(std::atomic<AudioRecorder*>& recorder, platform::Window* window);
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;

    // A new showing begins: what was started before belongs to an earlier one.
    void newShowing() { ++showing; }
    // Starts a record thread for the current showing. A thread that cannot
    // start is a recording that cannot start: its failure is marked and WM_USER posted.
    void start();
    // The user cancels the current showing. A record thread still starting its
    // recording stops it itself once it has started; a recording in progress
    // is stopped here, and its completion then finishes nothing.
    void cancel();
    // The device's completion notice: has the recorder finish the recording,
    // unless a cancel stopped that one already. True when the recording
    // belongs to the current showing (or to none known).
    bool finish();
    // On WM_USER: true, once, when the current showing's recording could not start.
    bool takeFailure();
    // The screen is left: a recording whose start failed stays marked as
    // running, and this frees the recorder for the next one, unless a record
    // thread is still starting a recording (that thread settles the recorder).
    void release();
    // Waits until no record thread is still starting a recording.
    void wait();

private:
    // A recording the device holds or is being given, with the showing it
    // belongs to; each one ends in exactly one completion notice.
    struct Recording {
        uint64_t showing;
        bool stopped; // a cancel stopped it: its completion finishes nothing
    };

    // The record thread's body: makes the recorder on first use and starts
    // the recording for the showing that started the thread. It reports a
    // failure only by its mark and WM_USER.
    void run(uint64_t started);
    void startRecording(uint64_t started);

    std::atomic<AudioRecorder*>& recorder;
    platform::Window* window;
    // Counts the showings. A record thread, its recording, its failure and its
    // completion carry the number of the showing that started them, so that
    // none of them reaches a later showing. Window thread only.
    uint64_t showing = 0;
    // The showing whose recording could not start; 0 for none. Set by the
    // record thread, read and cleared on the window thread.
    std::atomic<uint64_t> recordFailed{0};
    // Guards what the record threads and the window thread share below.
    std::mutex recordThreadLock;
    std::condition_variable recordThreadDone;
    // Record threads that have not yet returned from starting a recording.
    int32_t recordThreadsRunning = 0;
    // The showing a record thread is starting a recording for, 0 for none:
    // while it does, only that thread touches the device.
    uint64_t startingShowing = 0;
    // The showing the user cancelled last.
    uint64_t cancelledShowing = 0;
    // Started and starting recordings, oldest first.
    std::deque<Recording> recordings;
    // Record threads run one after another, so that a recording cancelled
    // while its device was opening is stopped before the next one starts.
    std::mutex recordThreadOrder;
};

} // namespace harklet
