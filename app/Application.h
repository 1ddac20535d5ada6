// Start-up, the message loop, the end of a run and the settings.
#pragma once

#include "platform/resources/Resources.h"

#include <string_view>

namespace harklet {

// Fills App, creates the main window and shows the splash screen. False when
// another instance runs (it was brought to the front) or the window cannot be made.
bool startApplication(platform::Instance instance, int32_t showCommand);
// Fetches and dispatches messages until the quit message; returns its code.
int32_t runMessageLoop();
// Ends the run: destroys the main window, which posts the quit and shuts down.
void exitApplication();
// Releases every screen, the recorder, the soft-key bar and the surfaces.
void shutDown();
// Reads the owner identifier and the identification server's address into App.
void readSettings();
// Reads the browser program into App; each opening of a link reads it anew.
void readBrowserPath();

// The settings key of the program.
inline constexpr const char16_t* SETTINGS_KEY = u"SOFTWARE\\Harklet";
// The log file in the data folder.
inline constexpr const char16_t* LOG_FILE = u"\\Application Data\\Harklet\\log.txt";

} // namespace harklet
