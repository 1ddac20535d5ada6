// The headless backend, for tests and automation. Implements: an in-memory
// display (the Device's own bitmap, read back directly), input injection from
// any thread, a virtual clock that timers and Sleep advance at once (it
// follows real time instead while real work is in flight), and a record of
// the sounds asked for. HeadlessSession drives a Device step by step.
#pragma once

#include "platform/device/Backend.h"
#include "platform/device/Device.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

namespace platform {

class HeadlessBackend : public Backend {
public:
    int64_t now() override { return now_; }
    int32_t minuteOfDay() override { return int32_t((12 * 60 + now_ / 60000) % (24 * 60)); }
    // At once, or in real time while real work is in flight.
    void sleep(int64_t milliseconds) override;
    // With a deadline and nothing waiting, the clock jumps to the deadline;
    // while real work is in flight it waits in real time instead, and the
    // clock moves on by the real time that passed.
    void wait(std::optional<int64_t> deadline, std::vector<InputEvent>& events) override;
    void realWorkBegun() override;
    void realWorkEnded() override;
    void poll(std::vector<InputEvent>& events) override;
    void wake() override;
    void present(const Bitmap& display) override { ++frames_; }
    void applicationShown(bool raise) override { shown_ = true; }
    void applicationHidden() override { shown_ = false; }
    void playSound(std::span<const uint8_t> wave) override;

    // Queues input as if the user gave it; callable from any thread.
    void inject(const InputEvent& event);
    void advanceClock(int64_t milliseconds) { now_ += milliseconds; }
    // Waits, in real time, until a wake or input arrives or the time-out passes.
    void waitForWake(int64_t realMilliseconds);

    int32_t realWorkInFlight() const;
    int frames() const { return frames_; }
    bool applicationShownOnDesktop() const { return shown_; }
    // The sounds asked for, each as the size of its WAVE image, in order.
    std::vector<size_t> soundsPlayed() const;

private:
    std::atomic<int64_t> now_{0};
    std::atomic<int> frames_{0};
    std::atomic<bool> shown_{false};
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<InputEvent> input_;
    bool woken_ = false;
    int32_t realWork_ = 0;
    std::vector<size_t> sounds_;
};

// A Device on the headless backend with the controls a test needs.
class HeadlessSession {
public:
    explicit HeadlessSession(DeviceOptions options);

    Device& device() { return device_; }
    HeadlessBackend& backend() { return *backend_; }

    // Dispatches messages until none waits; the clock stands still. Returns
    // false once the quit message has been taken.
    bool runUntilIdle();
    // Moves the clock on by the given time, firing timers at their deadlines on
    // the way. It stays virtual even while real work is in flight, so that a
    // test decides what time passes.
    void advance(int64_t milliseconds);
    // Runs until the condition holds, waiting in real time for other threads'
    // posts, at most the given real time (by default a minute: a guard against
    // a hang, long enough for a loaded machine). The clock does not move.
    bool runUntil(const std::function<bool()>& condition, int64_t realMilliseconds = 60000);

    // A key pressed and released, a tap at a point of a window's client area.
    void pressKey(uint32_t virtualKey);
    void tap(Window* window, int32_t x, int32_t y);

    Pixel displayPixel(int32_t x, int32_t y) { return device_.display().pixel(x, y); }
    // A pixel of a window's client area, as shown on the display.
    Pixel clientPixel(Window* window, int32_t x, int32_t y);
    bool snapshot(const std::filesystem::path& png);

    bool quitReceived() const { return quit_; }
    int32_t exitCode() const { return exitCode_; }

private:
    HeadlessBackend* backend_;
    Device device_;
    bool quit_ = false;
    int32_t exitCode_ = 0;
};

} // namespace platform
