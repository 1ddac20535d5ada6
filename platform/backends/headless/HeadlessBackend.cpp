/*
 * Runs a device without a desktop, on a clock that is just a number. Other threads queue input,
 * wakes and counts of real work under one lock and signal one condition variable; the device's
 * loop collects them through wait or poll. The session part drives the device from a test: it
 * injects input or moves the clock, then dispatches messages until none is left, so the effects
 * have happened when a call returns.
 */
#include "platform/backends/headless/HeadlessBackend.h"

#include "platform/images/Images.h"
#include "platform/messages/MessageLoop.h"
#include "platform/window/Window.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform {

void HeadlessBackend::sleep(int64_t milliseconds)
{
    // The count is read under the lock, but the lock is released before sleeping, so other threads
    // can still inject, wake or finish their work meanwhile.
    if (realWorkInFlight() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    now_ += milliseconds;
}

void HeadlessBackend::wait(std::optional<int64_t> deadline, std::vector<InputEvent>& events)
{
    std::unique_lock guard(lock_);
    auto ready = [&] { return woken_ || !input_.empty(); };
    if (!ready() && realWork_ > 0) {
        // Until the deadline, a wake, input, or the end of the work; then the
        // loop looks again, and without work in flight the clock jumps once more.
        auto readyOrIdle = [&] { return ready() || realWork_ == 0; };
        auto start = std::chrono::steady_clock::now();
        bool early = true;
        if (!deadline)
            changed_.wait(guard, readyOrIdle);
        else
            early = changed_.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(*deadline - now_, 0)),
                                      readyOrIdle);
        int64_t passed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        int64_t until = now_ + passed;
        // Keeps the clock from overshooting the deadline or running backwards. With the clock at
        // 1000 and a deadline of 1050, a wake after 30 ms gives 1030; a time-out, or a wake
        // noticed after 53 ms, gives exactly 1050.
        if (deadline && (!early || until > *deadline))
            until = std::max<int64_t>(*deadline, now_);
        now_ = until;
    } else if (!ready() && deadline) {
        if (*deadline > now_)
            now_ = *deadline;
        // Nothing to collect here: the lock has been held since the check found no wake and no
        // input.
        return;
    } else if (!ready()) {
        changed_.wait(guard, ready);
    }
    woken_ = false;
    events.insert(events.end(), input_.begin(), input_.end());
    input_.clear();
}

void HeadlessBackend::realWorkBegun()
{
    std::lock_guard guard(lock_);
    ++realWork_;
    changed_.notify_all();
}

void HeadlessBackend::realWorkEnded()
{
    std::lock_guard guard(lock_);
    // When this reaches zero, a wait that was following real time ends, even without a wake or
    // input.
    --realWork_;
    changed_.notify_all();
}

int32_t HeadlessBackend::realWorkInFlight() const
{
    std::lock_guard guard(lock_);
    return realWork_;
}

void HeadlessBackend::poll(std::vector<InputEvent>& events)
{
    // A pending wake is left set, so the next wait still returns at once.
    std::lock_guard guard(lock_);
    events.insert(events.end(), input_.begin(), input_.end());
    input_.clear();
}

void HeadlessBackend::wake()
{
    std::lock_guard guard(lock_);
    woken_ = true;
    changed_.notify_all();
}

void HeadlessBackend::inject(const InputEvent& event)
{
    std::lock_guard guard(lock_);
    input_.push_back(event);
    changed_.notify_all();
}

void HeadlessBackend::waitForWake(int64_t realMilliseconds)
{
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(realMilliseconds), [&] { return woken_ || !input_.empty(); });
    // Only the wake is used up; queued input stays for the device to collect.
    woken_ = false;
}

void HeadlessBackend::playSound(std::span<const uint8_t> wave)
{
    std::lock_guard guard(lock_);
    sounds_.push_back(wave.size());
}

std::vector<size_t> HeadlessBackend::soundsPlayed() const
{
    std::lock_guard guard(lock_);
    return sounds_;
}

namespace {

std::unique_ptr<HeadlessBackend> makeBackend(HeadlessBackend*& out)
{
    auto backend = std::make_unique<HeadlessBackend>();
    out = backend.get();
    return backend;
}

} // namespace

// backend_ is filled in through the reference while device_ is being constructed. Ownership passes
// to the device, and the session keeps a plain pointer.
HeadlessSession::HeadlessSession(DeviceOptions options) : device_(makeBackend(backend_), std::move(options)) {}

bool HeadlessSession::runUntilIdle()
{
    while (auto m = device_.peekMessage()) {
        if (m->message == WM_QUIT) {
            quit_ = true;
            exitCode_ = int32_t(m->wParam);
            return false;
        }
        dispatchMessage(*m);
    }
    // Stays false on later calls too, since quit_ is never reset.
    return !quit_;
}

void HeadlessSession::advance(int64_t milliseconds)
{
    int64_t target = backend_->now() + milliseconds;
    runUntilIdle();
    while (auto next = device_.nextTimerDeadline()) {
        // From 100, advancing by 50 with timers due at 120 and 160 stops at 120 to dispatch, then
        // leaves the loop and ends at 150.
        if (*next > target)
            break;
        if (*next > backend_->now())
            backend_->advanceClock(*next - backend_->now());
        runUntilIdle();
    }
    // A handler that sleeps may already have carried the clock past the target; it is not turned
    // back.
    if (target > backend_->now())
        backend_->advanceClock(target - backend_->now());
    runUntilIdle();
}

bool HeadlessSession::runUntil(const std::function<bool()>& condition, int64_t realMilliseconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
    while (true) {
        runUntilIdle();
        // Tested before the time limit, so even a limit of zero gives one run and one test.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Short slices let a condition changed by another thread without a wake be noticed within
        // about 10 ms.
        backend_->waitForWake(10);
    }
}

void HeadlessSession::pressKey(uint32_t virtualKey)
{
    backend_->inject(InputEvent{InputEvent::Kind::KEY_DOWN, virtualKey});
    backend_->inject(InputEvent{InputEvent::Kind::KEY_UP, virtualKey});
    runUntilIdle();
}

void HeadlessSession::tap(Window* window, int32_t x, int32_t y)
{
    Rect r;
    getWindowRect(window, r);
    // Input is in display coordinates: a tap at 3, 4 in a window at 10, 20 goes in as 13, 24.
    backend_->inject(InputEvent{InputEvent::Kind::TAP, 0, r.left + x, r.top + y});
    runUntilIdle();
}

Pixel HeadlessSession::clientPixel(Window* window, int32_t x, int32_t y)
{
    Rect r;
    getWindowRect(window, r);
    return device_.display().pixel(r.left + x, r.top + y);
}

bool HeadlessSession::snapshot(const std::filesystem::path& png) { return writePng(device_.display(), png); }

} // namespace platform
