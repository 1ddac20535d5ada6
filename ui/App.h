// The one process-wide record of shared state. Every part of the program reads
// and writes its fields directly; it is never copied.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/resources/Resources.h"
#include "platform/window/Window.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace harklet {

class AudioRecorder;
class PendingSender;
class Screen;
class SoftKeyBar;

// 0 to 11 index the screen table; 12 means no screen.
using ScreenId = int32_t;
constexpr ScreenId SCREEN_COUNT = 12;
constexpr ScreenId NO_SCREEN = 12;
constexpr int32_t HISTORY_SIZE = 10;

struct App {
    platform::Instance instance = nullptr;
    platform::Window* mainWindow = nullptr;
    platform::DeviceContextHandle windowDc;
    platform::DeviceContextHandle backBufferDc;
    platform::DeviceContextHandle imageDc;
    // The square back-buffer bitmap selected into backBufferDc.
    platform::BitmapHandle backBuffer;
    std::unique_ptr<SoftKeyBar> softKeyBar;
    std::array<std::unique_ptr<Screen>, SCREEN_COUNT> screens;
    ScreenId currentScreen = NO_SCREEN;
    std::array<ScreenId, HISTORY_SIZE> history{};
    int32_t historyTop = -1;
    // Created by the record thread on first use and read by the window thread,
    // so it is published atomically. Owned: deleted at shut-down.
    std::atomic<AudioRecorder*> recorder{nullptr};
    // Sends the recordings kept after failed exchanges; made at start-up.
    std::unique_ptr<PendingSender> pendingSender;
    std::u16string ownerId;
    std::u16string browserPath;
    // The identification server's address: the setting "idServerUrl", else the built-in one.
    std::string idServerUrl;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
};

extern App app;

// Reads the owner identifier and the identification server's address into App.
void readSettings();
// Reads the browser program into App; each opening of a link reads it anew.
void readBrowserPath();
// Ends the run: destroys the main window, which posts the quit and shuts down.
void exitApplication();

} // namespace harklet
