#include "core/Log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace harklet {

namespace {

// writeLog may run on a worker while shut-down closes the log, hence the lock.
struct LogFile {
    std::mutex lock;
    std::FILE* file = nullptr;
};

LogFile& log()
{
    static LogFile instance;
    return instance;
}

} // namespace

bool openLog(const std::filesystem::path& path)
{
    std::lock_guard guard(log().lock);
    if (log().file)
        std::fclose(log().file);
    log().file = std::fopen(path.c_str(), "w");
    return log().file != nullptr;
}

void closeLog()
{
    std::lock_guard guard(log().lock);
    if (log().file) {
        std::fclose(log().file);
        log().file = nullptr;
    }
}

bool logIsOpen()
{
    std::lock_guard guard(log().lock);
    return log().file != nullptr;
}

void flushLog()
{
    std::lock_guard guard(log().lock);
    if (log().file)
        std::fflush(log().file);
}

void writeLog(std::string_view text)
{
    std::lock_guard guard(log().lock);
    if (!log().file)
        return;
    std::fwrite(text.data(), 1, text.size(), log().file);
    // Flushed at once, so that the log can be followed while the program runs.
    std::fflush(log().file);
    // The echo drops the carriage returns, which a terminal does not want.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find('\r', start), text.size());
        std::fwrite(text.data() + start, 1, end - start, stdout);
        start = end + 1;
    }
    std::fflush(stdout);
}

} // namespace harklet
