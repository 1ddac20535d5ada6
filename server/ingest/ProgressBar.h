// The indexer's progress line on a terminal: files done of all, hours of
// audio, speed as a multiple of real time, and time left (from the bytes
// still to read). Redrawn in place at most a few times a second; nothing at
// all when the output is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace harklet::server {

enum class ProgressDisplay { AUTO, ALWAYS, NEVER };

struct Progress {
    uint64_t filesDone = 0;
    uint64_t filesTotal = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    double audioSeconds = 0;
    double elapsedSeconds = 0;
};

class ProgressBar {
public:
    ProgressBar(std::FILE* out, ProgressDisplay display);

    // Redraws if enough time has passed since the last drawing (or `force`).
    void update(const Progress& p, bool force = false);
    // Prints a whole line above the bar (a skipped file), keeping the bar.
    void message(const std::string& line);
    // Clears the bar, leaving the terminal line empty.
    void finish();

    // The bar's text for a width of `columns`, without control characters.
    static std::string render(const Progress& p, int columns);

private:
    std::FILE* out_;
    bool enabled_;
    bool drawn_ = false;
    Progress last_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

} // namespace harklet::server
