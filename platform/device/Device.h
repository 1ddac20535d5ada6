// The emulated phone: its display with the status bar, its clock, the window
// thread's message queue and timers, its windows and the host folders that
// stand in for its own. One Device exists while the program runs (or while a
// test runs); the window services reach it through Device::current().
#pragma once

#include "platform/device/Backend.h"
#include "platform/device/Messages.h"
#include "platform/drawing/Bitmap.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {

class SingleInstance;
class Window;
struct WindowClass;

struct DeviceOptions {
    int32_t displayWidth = 240;
    int32_t displayHeight = 320;
    std::filesystem::path dataFolder;   // a folder of this machine
    std::filesystem::path settingsFile; // stands in for the registry
    // The device folder that dataFolder stands for (the program's own data
    // folder); device paths below it are files below dataFolder.
    std::u16string dataFolderOnDevice;
};

// The status bar is 26 pixels high on a display 240 pixels across and grows with it.
int32_t statusBarHeightFor(int32_t displayWidth, int32_t displayHeight);

class Device {
public:
    // The thread that makes the Device is its window thread.
    Device(std::unique_ptr<Backend> backend, DeviceOptions options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    static Device& current();
    // Real work in flight (RealWork), told to the current Device's backend;
    // from any thread. The run told of the beginning is told of the end, if
    // it still runs then. 0: there was no Device.
    static uint64_t beginRealWork();
    static void endRealWork(uint64_t run);

    Backend& backend() { return *backend_; }
    const DeviceOptions& options() const { return options_; }
    const std::filesystem::path& dataFolder() const { return options_.dataFolder; }
    const std::u16string& dataFolderOnDevice() const { return options_.dataFolderOnDevice; }
    const std::filesystem::path& settingsFile() const { return options_.settingsFile; }
    bool onWindowThread() const { return std::this_thread::get_id() == windowThread_; }

    // The display: the status bar on top, the windows below it.
    Bitmap& display() { return *display_; }
    int32_t displayWidth() const { return display_->width(); }
    int32_t displayHeight() const { return display_->height(); }
    int32_t statusBarHeight() const { return statusBarHeightFor(displayWidth(), displayHeight()); }
    // Turns the display: width and height swap and every window hears of it
    // through WM_SETTINGCHANGE.
    void rotate();
    // Draws the status bar and whatever no window covers, then shows the display.
    void present();

    // The platform clock, in milliseconds; Sleep on the window thread goes
    // through the backend (so a virtual clock advances), elsewhere it really sleeps.
    int64_t now() { return backend_->now(); }
    void sleep(int64_t milliseconds);

    // Posting: from any thread, in order.
    void post(const Message& message);
    void postQuit(int32_t exitCode);
    // Input that arrives from other threads (signals, a second start).
    void injectInput(const InputEvent& event);
    // Called on the window thread when the user asks to end the program.
    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

    // The next message without waiting: posted messages first, then input,
    // then a paint, then a due timer. WM_QUIT once the quit was posted and no
    // posted message is left. None when there is nothing to do now.
    std::optional<Message> peekMessage();
    // Waits for the next message (GetMessageW): false for WM_QUIT.
    bool getMessage(Message& message);
    // The earliest timer deadline, if any timer runs.
    std::optional<int64_t> nextTimerDeadline() const;

    // Platform work due at a time on the platform clock (a capture source's
    // pacing, say); it runs on the window thread when the loop reaches it.
    // Callable from any thread.
    uint64_t addAlarm(int64_t due, std::function<void()> action);
    void cancelAlarm(uint64_t alarm);

    // Timers of a window, by id; setting an existing id re-arms it.
    void setTimer(Window* window, uint32_t id, uint32_t milliseconds);
    bool killTimer(Window* window, uint32_t id);
    bool timerRunning(Window* window, uint32_t id) const;

    // The window service's records.
    bool registerClass(const WindowClass& windowClass);
    const WindowClass* findClass(const std::u16string& name) const;
    Window* addWindow(std::unique_ptr<Window> window);
    const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }
    bool isLive(const Window* window) const;
    // Makes the window the active one, telling it (WM_ACTIVATE) when it was not.
    void activate(Window* window);
    void forgetWindow(Window* window);
    SingleInstance& singleInstance() { return *singleInstance_; }

private:
    struct Timer {
        Window* window;
        uint32_t id;
        int64_t period;
        int64_t due;
    };

    void takeInput();
    std::optional<Message> messageForInput(const InputEvent& event);
    Window* foregroundWindow() const;
    void drawStatusBar();

    std::unique_ptr<Backend> backend_;
    DeviceOptions options_;
    std::thread::id windowThread_;
    std::unique_ptr<Bitmap> display_;
    // What the status bar shows now; it is drawn again only when that changes.
    struct StatusShown {
        int32_t minute = -1;
        const Window* front = nullptr;
        int32_t width = 0;
        friend bool operator==(const StatusShown&, const StatusShown&) = default;
    } statusShown_;

    mutable std::mutex postLock_;
    std::deque<Message> posted_;
    std::deque<InputEvent> injected_;
    bool quitPosted_ = false;
    int32_t quitCode_ = 0;

    struct Alarm {
        uint64_t id;
        int64_t due;
        std::function<void()> action;
    };
    std::vector<Alarm> alarms_; // guarded by postLock_
    uint64_t nextAlarm_ = 1;
    bool runDueAlarm();

    std::deque<InputEvent> input_;
    std::vector<Timer> timers_;
    std::function<void()> closeHandler_;

    std::vector<std::unique_ptr<WindowClass>> classes_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::unique_ptr<SingleInstance> singleInstance_;
};

} // namespace platform
