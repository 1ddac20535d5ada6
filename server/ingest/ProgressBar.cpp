// A carriage return redraws the bar; ESC [K clears what a longer previous
// line left behind.
#include "server/ingest/ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace harklet::server {

namespace {

// Draws one status line that is overwritten in place, and lets whole messages pass above it. Each
// update() stores the latest figures and redraws at most once per this interval unless forced;
// message() wipes the line, prints, and redraws from the stored figures. Once finish() has run,
// messages print plainly until the next update() draws again.
constexpr auto REDRAW = std::chrono::milliseconds(200);

// Rounds to whole seconds before choosing the form, so 3599.6 becomes 1:00:00 and not 60:00. NaN,
// the mark for an unknown time, gives dashes.
std::string clock(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return "--:--";
    auto s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

int terminalColumns(std::FILE* out)
{
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

ProgressBar::ProgressBar(std::FILE* out, ProgressDisplay display)
    : out_(out),
      enabled_(display == ProgressDisplay::ALWAYS || (display == ProgressDisplay::AUTO && isatty(fileno(out))))
{
}

// Time left assumes the remaining bytes go as fast as those done: 25 of 100 bytes in 10 s leaves
// 10 * 75 / 25 = 30 s.
std::string ProgressBar::render(const Progress& p, int columns)
{
    char stats[160];
    double rate = p.elapsedSeconds > 0 ? p.audioSeconds / p.elapsedSeconds : 0;
    double left = NAN;
    if (p.bytesDone > 0 && p.bytesTotal >= p.bytesDone)
        left = p.elapsedSeconds * static_cast<double>(p.bytesTotal - p.bytesDone) / static_cast<double>(p.bytesDone);
    std::snprintf(stats, sizeof stats, " %llu/%llu files  %.1f h audio  %.0fx real time  %s left",
                  static_cast<unsigned long long>(p.filesDone), static_cast<unsigned long long>(p.filesTotal),
                  p.audioSeconds / 3600.0, rate, clock(left).c_str());
    std::string tail = stats;
    // Two columns go to the brackets and one stays free, so the line does not wrap. With 80
    // columns and a tail of 60 characters the bar gets 17; below 5 it is left out and the tail is
    // cut to fit.
    int barWidth = std::clamp(columns - 1 - static_cast<int>(tail.size()) - 2, 0, 40);
    if (barWidth < 5)
        return tail.substr(1, static_cast<size_t>(std::max(0, columns - 1)));
    // The share of files counts only while the byte total is zero; with no files either, the bar
    // is full.
    double fraction = p.filesTotal ? static_cast<double>(p.filesDone) / static_cast<double>(p.filesTotal) : 1.0;
    if (p.bytesTotal)
        fraction = static_cast<double>(p.bytesDone) / static_cast<double>(p.bytesTotal);
    int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * barWidth);
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(barWidth - filled), '-') + "]" + tail;
}

void ProgressBar::update(const Progress& p, bool force)
{
    // Stored even when nothing is drawn, so that message() redraws with the newest figures.
    last_ = p;
    if (!enabled_)
        return;
    auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - lastDraw_ < REDRAW)
        return;
    lastDraw_ = now;
    std::fprintf(out_, "\r%s\x1b[K", render(p, terminalColumns(out_)).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::message(const std::string& line)
{
    if (enabled_ && drawn_)
        std::fprintf(out_, "\r\x1b[K");
    std::fprintf(out_, "%s\n", line.c_str());
    if (enabled_ && drawn_)
        std::fprintf(out_, "%s", render(last_, terminalColumns(out_)).c_str());
    std::fflush(out_);
}

void ProgressBar::finish()
{
    if (enabled_ && drawn_) {
        std::fprintf(out_, "\r\x1b[K");
        std::fflush(out_);
    }
    // Lets the next update() draw at once, whatever the interval.
    drawn_ = false;
}

} // namespace harklet::server
