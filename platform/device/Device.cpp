/*
 * Runs the emulated phone's message loop and draws its status bar. getMessage alternates between
 * peekMessage, which picks the next message by a fixed priority, and the backend's wait, which
 * sleeps until input, a wake or the earliest timer or alarm. Other threads reach the loop through
 * post, postQuit, injectInput and addAlarm, which change state under postLock_ and then wake the
 * backend. The timers, the windows and the input already taken have no lock, so they belong to the
 * window thread. Real work is reported under a separate global lock, since it may outlast the
 * Device.
 */
#include "platform/device/Device.h"

#include "platform/device/WindowRecord.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/instance/SingleInstance.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>

namespace platform {

namespace {

// Read from worker threads too (RealWork), so it is published atomically.
std::atomic<Device*> currentDevice{nullptr};
// Held while the current Device changes and while work in flight is told of,
// so that work ending after its Device has gone tells nobody. Runs of Devices
// are numbered, as a later Device may have the same address.
std::mutex realWorkLock;
uint64_t deviceRuns = 0;
// 0 while no Device exists; real runs count from 1, so 0 can stand for "nobody was told".
uint64_t currentRun = 0;

constexpr Color STATUS_BAR_COLOR = rgb(20, 24, 32);
constexpr Color STATUS_TEXT_COLOR = rgb(255, 255, 255);
constexpr Color HOME_SCREEN_COLOR = rgb(58, 66, 80);

// Key data of WM_KEYDOWN and WM_KEYUP: repeat count 1, and for a release the
// previous-state and transition bits.
constexpr int32_t KEYDOWN_DATA = 0x00000001;
constexpr int32_t KEYUP_DATA = int32_t(0xC0000001);

} // namespace

int32_t statusBarHeightFor(int32_t displayWidth, int32_t displayHeight)
{
    // Multiplied before dividing, to keep the fraction until the end: 240x320 gives 26, 480x640
    // gives 52. Taking the shorter side keeps the height the same when the display turns.
    return 26 * std::min(displayWidth, displayHeight) / 240;
}

// display_ is sized from options_, not from the parameter, which has been moved from by then; this
// relies on options_ being declared before display_.
Device::Device(std::unique_ptr<Backend> backend, DeviceOptions options)
    : backend_(std::move(backend)), options_(std::move(options)), windowThread_(std::this_thread::get_id()),
      display_(std::make_unique<Bitmap>(options_.displayWidth, options_.displayHeight, toPixel(HOME_SCREEN_COLOR)))
{
    assert(!currentDevice);
    {
        std::lock_guard guard(realWorkLock);
        currentDevice = this;
        currentRun = ++deviceRuns;
    }
    // Made last, because its callback goes through injectInput and so needs the queue and the
    // backend in place.
    singleInstance_ = std::make_unique<SingleInstance>(options_.dataFolder,
                                                       [this] { injectInput(InputEvent{InputEvent::Kind::ACTIVATE}); });
    drawStatusBar();
}

Device::~Device()
{
    // Dropped first, while the queue and the backend that its callback uses still exist.
    singleInstance_.reset();
    // Waits for a beginRealWork or endRealWork that is inside the backend; later calls find no
    // Device. The members, the backend among them, are destroyed only after this body ends.
    std::lock_guard guard(realWorkLock);
    currentDevice = nullptr;
    currentRun = 0;
}

Device& Device::current()
{
    Device* device = currentDevice.load();
    assert(device);
    return *device;
}

uint64_t Device::beginRealWork()
{
    // Held across the backend call too, so the Device cannot go away in the middle of it.
    std::lock_guard guard(realWorkLock);
    if (Device* device = currentDevice.load())
        device->backend_->realWorkBegun();
    return currentRun;
}

void Device::endRealWork(uint64_t run)
{
    std::lock_guard guard(realWorkLock);
    // Work begun in run 1 that ends during run 2 is dropped, since the new backend never heard it
    // begin. The test for 0 matters when no Device exists: currentRun is 0 then as well, and the
    // pointer is null.
    if (run != 0 && run == currentRun)
        currentDevice.load()->backend_->realWorkEnded();
}

void Device::sleep(int64_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    if (onWindowThread())
        backend_->sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Device::post(const Message& message)
{
    {
        std::lock_guard guard(postLock_);
        posted_.push_back(message);
    }
    backend_->wake();
}

void Device::postQuit(int32_t exitCode)
{
    {
        // The quit is a flag, not a queue entry, so messages posted after it are still delivered
        // before WM_QUIT. A second quit before the first is taken replaces its exit code.
        std::lock_guard guard(postLock_);
        quitPosted_ = true;
        quitCode_ = exitCode;
    }
    backend_->wake();
}

void Device::injectInput(const InputEvent& event)
{
    {
        // Kept apart from input_, which the window thread uses without a lock; takeInput moves the
        // events over.
        std::lock_guard guard(postLock_);
        injected_.push_back(event);
    }
    backend_->wake();
}

void Device::takeInput()
{
    std::vector<InputEvent> arrived;
    backend_->poll(arrived);
    {
        std::lock_guard guard(postLock_);
        arrived.insert(arrived.end(), injected_.begin(), injected_.end());
        injected_.clear();
    }
    input_.insert(input_.end(), arrived.begin(), arrived.end());
}

Window* Device::foregroundWindow() const
{
    // Windows are kept in the order they were added, so the search from the back finds the newest
    // visible one.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if ((*it)->alive() && (*it)->visible())
            return it->get();
    return nullptr;
}

// Keys and taps go to the window in front; the other kinds of input act on the
// device itself and make no message.
std::optional<Message> Device::messageForInput(const InputEvent& event)
{
    Window* front = foregroundWindow();
    switch (event.kind) {
    case InputEvent::Kind::KEY_DOWN:
        if (front)
            return Message{front, WM_KEYDOWN, event.key, KEYDOWN_DATA};
        return std::nullopt;
    case InputEvent::Kind::KEY_UP:
        if (front)
            return Message{front, WM_KEYUP, event.key, KEYUP_DATA};
        return std::nullopt;
    case InputEvent::Kind::TAP: {
        if (!front)
            return std::nullopt;
        const Rect& r = WindowAccess::rect(front);
        if (event.x < r.left || event.x >= r.right || event.y < r.top || event.y >= r.bottom)
            return std::nullopt;
        // The position is relative to the window. With the window at left 0, top 26, a tap at
        // (100, 126) becomes (100, 100), packed as 6553700. The bounds check above keeps both
        // differences from being negative.
        uint32_t position = makeLong(uint32_t(event.x - r.left), uint32_t(event.y - r.top));
        return Message{front, WM_LBUTTONUP, 0, int32_t(position)};
    }
    case InputEvent::Kind::ROTATE: rotate(); return std::nullopt;
    case InputEvent::Kind::CLOSE:
        if (closeHandler_)
            closeHandler_();
        return std::nullopt;
    case InputEvent::Kind::ACTIVATE:
        // Only the first live local window is activated. The loop must end right after activate,
        // as the window procedure may add windows and so invalidate the iteration.
        for (auto& window : windows_)
            if (window->alive() && !window->remote()) {
                backend_->applicationShown(true);
                activate(window.get());
                break;
            }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Message> Device::peekMessage()
{
    // present records the new minute in statusShown_, so this draws once a minute and not at every
    // call.
    if (backend_->minuteOfDay() != statusShown_.minute)
        present();
    while (true) {
        {
            std::lock_guard guard(postLock_);
            if (!posted_.empty()) {
                Message m = posted_.front();
                posted_.pop_front();
                return m;
            }
            if (quitPosted_) {
                // Cleared so that WM_QUIT is handed out once for each quit.
                quitPosted_ = false;
                return Message{nullptr, WM_QUIT, uint32_t(quitCode_), 0};
            }
        }
        // Called with postLock_ released, because takeInput locks it itself and the mutex is not
        // recursive.
        takeInput();
        if (input_.empty())
            break;
        InputEvent event = input_.front();
        input_.pop_front();
        if (auto m = messageForInput(event))
            return m;
        // Device-level input may have posted messages (WM_SETTINGCHANGE); look again.
    }
    // The dirty flag is only read here, so WM_PAINT comes back at each call until something else
    // clears it. Posted messages and input go first.
    for (auto& window : windows_)
        if (window->alive() && !window->remote() && window->visible() && WindowAccess::dirty(window.get()))
            return Message{window.get(), WM_PAINT, 0, 0};
    // The platform's own work comes before the timers: it may post messages.
    if (runDueAlarm())
        return peekMessage();

    int64_t now = backend_->now();
    auto due =
        std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
    // A timer with period 100 that was due at 1000 and is reached at 1350 gives one message and is
    // next due at 1450; the missed periods are not made up.
    if (due != timers_.end() && due->due <= now) {
        // A late timer fires once, then counts its period from now.
        due->due = now + due->period;
        return Message{due->window, WM_TIMER, due->id, 0};
    }
    return std::nullopt;
}

bool Device::getMessage(Message& message)
{
    // Loops because wait may return early, or with input that makes no message, such as a tap
    // outside the window.
    while (true) {
        if (auto m = peekMessage()) {
            message = *m;
            return message.message != WM_QUIT;
        }
        std::vector<InputEvent> arrived;
        backend_->wait(nextTimerDeadline(), arrived);
        input_.insert(input_.end(), arrived.begin(), arrived.end());
    }
}

std::optional<int64_t> Device::nextTimerDeadline() const
{
    std::optional<int64_t> next;
    for (const Timer& t : timers_)
        if (!next || t.due < *next)
            next = t.due;
    // Only the alarms need the lock, as other threads may add them; the timers are read without
    // it.
    std::lock_guard guard(postLock_);
    for (const Alarm& a : alarms_)
        if (!next || a.due < *next)
            next = a.due;
    return next;
}

uint64_t Device::addAlarm(int64_t due, std::function<void()> action)
{
    uint64_t id;
    {
        std::lock_guard guard(postLock_);
        id = nextAlarm_++;
        alarms_.push_back(Alarm{id, due, std::move(action)});
    }
    // A wait already under way has the old deadline; waking it makes the loop work out a new one.
    backend_->wake();
    return id;
}

void Device::cancelAlarm(uint64_t alarm)
{
    // An alarm that has already run, or an unknown id, is ignored. An action that runDueAlarm has
    // already taken out still runs.
    std::lock_guard guard(postLock_);
    std::erase_if(alarms_, [&](const Alarm& a) { return a.id == alarm; });
}

bool Device::runDueAlarm()
{
    std::function<void()> action;
    {
        std::lock_guard guard(postLock_);
        int64_t now = backend_->now();
        auto due = std::min_element(alarms_.begin(), alarms_.end(),
                                    [](const Alarm& a, const Alarm& b) { return a.due < b.due; });
        if (due == alarms_.end() || due->due > now)
            return false;
        // Taken out of the list and run after the lock is released, so the action may itself post
        // messages or add alarms, which take the same lock. One alarm runs per call, which lets
        // peekMessage deliver what it posted before the next one.
        action = std::move(due->action);
        alarms_.erase(due);
    }
    action();
    return true;
}

void Device::setTimer(Window* window, uint32_t id, uint32_t milliseconds)
{
    // At least 1 ms: with a period of 0 the timer would be due again at once, at every look.
    int64_t period = std::max<int64_t>(milliseconds, 1);
    int64_t due = backend_->now() + period;
    for (Timer& t : timers_)
        if (t.window == window && t.id == id) {
            t.period = period;
            t.due = due;
            return;
        }
    timers_.push_back(Timer{window, id, period, due});
}

bool Device::killTimer(Window* window, uint32_t id)
{
    auto it =
        std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.window == window && t.id == id; });
    if (it == timers_.end())
        return false;
    timers_.erase(it);
    return true;
}

bool Device::timerRunning(Window* window, uint32_t id) const
{
    return std::any_of(timers_.begin(), timers_.end(),
                       [&](const Timer& t) { return t.window == window && t.id == id; });
}

bool Device::registerClass(const WindowClass& windowClass)
{
    if (!windowClass.procedure || findClass(windowClass.className))
        return false;
    // Held by pointer, so what findClass returned stays valid when the vector grows.
    classes_.push_back(std::make_unique<WindowClass>(windowClass));
    return true;
}

const WindowClass* Device::findClass(const std::u16string& name) const
{
    for (auto& c : classes_)
        if (c->className == name)
            return c.get();
    return nullptr;
}

Window* Device::addWindow(std::unique_ptr<Window> window)
{
    windows_.push_back(std::move(window));
    return windows_.back().get();
}

void Device::activate(Window* window)
{
    if (WindowAccess::active(window))
        return;
    // Set before the call, so that a procedure that activates the same window again does not
    // recurse.
    WindowAccess::active(window) = true;
    window->windowClass().procedure(window, WM_ACTIVATE, WA_ACTIVE, 0);
}

bool Device::isLive(const Window* window) const
{
    // Compares addresses before it calls alive, so a pointer to something no longer in the list is
    // never followed.
    return window && std::any_of(windows_.begin(), windows_.end(),
                                 [&](const auto& w) { return w.get() == window && w->alive(); });
}

void Device::forgetWindow(Window* window)
{
    std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
    std::lock_guard guard(postLock_);
    std::erase_if(posted_, [&](const Message& m) { return m.window == window; });
}

void Device::rotate()
{
    // The old bitmap is destroyed here, so a reference obtained from display() must not be kept
    // across a turn.
    display_ = std::make_unique<Bitmap>(display_->height(), display_->width(), toPixel(HOME_SCREEN_COLOR));
    // The new bitmap has no status bar yet. Without this reset a square display, whose width does
    // not change, would compare equal and stay without one.
    statusShown_ = {};
    for (auto& window : windows_)
        if (window->alive() && !window->remote()) {
            // peekMessage returns posted messages before paints, so the window hears of the new
            // size before it is asked to paint.
            WindowAccess::dirty(window.get()) = true;
            post(Message{window.get(), WM_SETTINGCHANGE, SETTINGCHANGE_RESET, 0});
        }
    present();
}

void Device::drawStatusBar()
{
    Window* front = foregroundWindow();
    StatusShown now{backend_->minuteOfDay(), front, displayWidth()};
    if (now == statusShown_)
        return;
    statusShown_ = now;
    int32_t height = statusBarHeight();
    DeviceContext dc;
    dc.selectBitmap(display_.get());
    dc.fillRect(Rect{0, 0, displayWidth(), height}, Brush{STATUS_BAR_COLOR});
    // One font for each bar height, kept for the life of the program; a failed creation leaves the
    // entry empty and is tried again at the next redraw.
    static std::map<int32_t, FontHandle> fonts;
    FontHandle& font = fonts[height];
    if (!font)
        font = createFontIndirect(LogFont{.height = std::max(height * 16 / 26, 1), .weight = FW_BOLD, .faceName = {}});
    if (!font)
        return;
    dc.selectFont(font.get());
    dc.setBkColor(STATUS_BAR_COLOR);
    dc.setTextColor(STATUS_TEXT_COLOR);
    int32_t margin = height / 4;
    int32_t minute = now.minute;
    // Minute 754 gives 12:34: 754 / 600 is 1, 12 % 10 is 2, 34 / 10 is 3 and 754 % 10 is 4. The
    // last digit needs no % 60, as 60 is a multiple of 10.
    char16_t clock[6] = {char16_t(u'0' + minute / 600),     char16_t(u'0' + minute / 60 % 10), u':',
                         char16_t(u'0' + minute % 60 / 10), char16_t(u'0' + minute % 10),      0};
    Rect clockRect{margin, 0, displayWidth() - margin, height};
    dc.drawText(clock, clockRect, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
    if (front) {
        Rect titleRect{margin, 0, displayWidth() / 2, height};
        dc.drawText(front->title(), titleRect, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    }
}

void Device::present()
{
    drawStatusBar();
    // With a window in front, the area below the bar is left as the windows drew it.
    if (!foregroundWindow()) {
        DeviceContext dc;
        dc.selectBitmap(display_.get());
        dc.fillRect(Rect{0, statusBarHeight(), displayWidth(), displayHeight()}, Brush{HOME_SCREEN_COLOR});
    }
    backend_->present(*display_);
}

} // namespace platform
