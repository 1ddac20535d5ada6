// Opening a web address in the user's browser.
#pragma once

namespace harklet {

// Starts App.browserPath with the address as its one argument; only http and
// https addresses are opened. None does nothing. The outcome is only logged.
void LaunchURL(const char* address);

} // namespace harklet
