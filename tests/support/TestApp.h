// A running program on the headless backend for tests: a fresh data folder and
// settings file, the application started, and the controls to drive it.
#pragma once

#include "platform/backends/headless/HeadlessBackend.h"
#include "ui/App.h"

#include <filesystem>
#include <memory>
#include <string>

namespace harklet::test {

// A temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct TestAppOptions {
    int32_t displayWidth = 240;
    int32_t displayHeight = 320;
    // The settings file's text; none leaves the file missing.
    std::optional<std::string> settings;
    // Whether startApplication runs at construction.
    bool start = true;
};

class TestApp {
public:
    explicit TestApp(TestAppOptions options = {});
    ~TestApp();

    platform::HeadlessSession& session() { return *session_; }
    platform::Device& device() { return session_->device(); }
    platform::HeadlessBackend& backend() { return session_->backend(); }
    const std::filesystem::path& dataFolder() const { return folder_.path(); }
    std::filesystem::path settingsFile() const { return folder_.path() / "settings.reg"; }
    platform::Window* window() const { return app.mainWindow; }

    bool start();
    // The log as written so far.
    std::string log() const;
    // The log written since the last call of newLog (or since the mark was set).
    std::string newLog();
    void markLog() { logMark_ = log().size(); }
    size_t logMark() const { return logMark_; }

    void runUntilIdle() { session_->runUntilIdle(); }
    void advance(int64_t milliseconds) { session_->advance(milliseconds); }
    void pressKey(uint32_t key) { session_->pressKey(key); }
    void tap(int32_t x, int32_t y) { session_->tap(app.mainWindow, x, y); }
    // A pixel of the main window's client area as the display shows it.
    platform::Pixel pixel(int32_t x, int32_t y) { return session_->clientPixel(app.mainWindow, x, y); }
    platform::Rect clientRect() const;
    bool started() const { return started_; }

private:
    TempFolder folder_;
    std::unique_ptr<platform::HeadlessSession> session_;
    bool started_ = false;
    size_t logMark_ = 0;
};

// The pixel value of a colour given as red, green, blue.
constexpr platform::Pixel pixelOf(uint8_t r, uint8_t g, uint8_t b)
{
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

} // namespace harklet::test
