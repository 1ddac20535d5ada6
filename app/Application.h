// Start-up, the message loop and the end of a run.
#pragma once

#include "platform/resources/Resources.h"

#include <string_view>

namespace harklet {

// Fills App, creates the main window and shows the splash screen. False when
// another instance runs (it was brought to the front) or the window cannot be made.
bool startApplication(platform::Instance instance, int32_t showCommand);
// Fetches and dispatches messages until the quit message; returns its code.
int32_t runMessageLoop();
// Releases every screen, the recorder, the soft-key bar and the surfaces.
void shutDown();
// The log file in the data folder.
inline constexpr const char16_t* LOG_FILE = u"\\Application Data\\Harklet\\log.txt";

} // namespace harklet
