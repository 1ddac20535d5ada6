// The plain-text log: "log.txt" in the data folder, begun anew at every start
// and echoed to standard output. Every layer of the program writes to it, so it
// depends on nothing of the program but the standard library.
#pragma once

#include <filesystem>
#include <string_view>

namespace harklet {

// Opens the log at `path` with mode "w" (created or emptied); false when it
// cannot be opened, and the log then goes nowhere.
bool openLog(const std::filesystem::path& path);
// Closes the log; later texts go nowhere.
void closeLog();
bool logIsOpen();
// Writes what is buffered; the log is flushed after every text anyway.
void flushLog();

// Appends the text to the log and echoes it to standard output. Any thread.
void writeLog(std::string_view text);

} // namespace harklet
