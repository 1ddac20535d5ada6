// The progress line: files, hours of audio, speed against real time and the
// time left from the bytes still to read, fitted to the terminal's width.
#include "server/ingest/ProgressBar.h"

#include <gtest/gtest.h>

namespace harklet::server {
namespace {

TEST(ProgressBar, ShowsFilesHoursRateAndTimeLeft)
{
    Progress p;
    p.filesDone = 3;
    p.filesTotal = 10;
    p.bytesDone = 250;
    p.bytesTotal = 1000;
    p.audioSeconds = 1800; // half an hour of audio
    p.elapsedSeconds = 10; // so 180 x real time, and 30 s left for the other 750 bytes
    std::string line = ProgressBar::render(p, 100);
    EXPECT_NE(line.find(" 3/10 files  0.5 h audio  180x real time  0:30 left"), std::string::npos) << line;
    // A quarter of the bytes: a quarter of the bar.
    size_t open = line.find('['), close = line.find(']');
    ASSERT_NE(close, std::string::npos);
    std::string bar = line.substr(open + 1, close - open - 1);
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), static_cast<long>(bar.size() / 4)) << bar;
    EXPECT_LE(line.size(), 99u);
}

TEST(ProgressBar, NarrowTerminalsAndTheStartAreHandled)
{
    Progress start;
    start.filesTotal = 216;
    start.bytesTotal = 1 << 30;
    std::string line = ProgressBar::render(start, 100);
    EXPECT_NE(line.find("0/216 files"), std::string::npos) << line;
    EXPECT_NE(line.find("--:-- left"), std::string::npos) << line; // nothing read yet: no estimate
    Progress p = start;
    p.filesDone = 100;
    p.bytesDone = 1 << 29;
    p.elapsedSeconds = 4000;
    p.audioSeconds = 7200;
    EXPECT_NE(ProgressBar::render(p, 100).find("1:06:40 left"), std::string::npos);
    EXPECT_LE(ProgressBar::render(p, 30).size(), 29u); // no bar, the text cut to fit
    EXPECT_EQ(ProgressBar::render(p, 30).find('['), std::string::npos);
}

} // namespace
} // namespace harklet::server
