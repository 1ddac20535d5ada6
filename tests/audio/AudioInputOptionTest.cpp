// The executable's --audio-input: what it accepts, and that input it cannot
// use ends the start with one line on stderr and exit code 2.
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace harklet::test {
namespace {

struct Result {
    int code;
    std::string err;
};

Result run(const TempFolder& folder, const std::string& environment, const std::string& input)
{
    std::filesystem::path err = folder.path() / "err";
    std::string command = environment + " " HARKLET_BINARY " --headless --run-for 0 --data-dir " +
                          (folder.path() / "data").string() + " --settings " + (folder.path() / "s.reg").string() +
                          " --audio-input '" + input + "' > /dev/null 2> " + err.string();
    int status = std::system(command.c_str());
    std::ifstream in(err);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, {std::istreambuf_iterator<char>(in), {}}};
}

TEST(AudioInputOption, UsableInputStartsAndUnusableInputEndsWithOneLine)
{
    TempFolder folder;
    std::filesystem::path wav = folder.path() / "song.wav";
    SF_INFO info{.frames = 0, .samplerate = 44100, .channels = 2, .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16};
    SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
    std::vector<short> frames(2 * 4410, 1000);
    sf_writef_short(file, frames.data(), 4410);
    sf_close(file);
    std::ofstream(folder.path() / "notes.txt") << "not a sound\n";
    // An MPEG frame header followed by nothing the decoder can read.
    std::ofstream(folder.path() / "damaged.mp3", std::ios::binary)
        << std::string("\xff\xfb\x90\x64", 4) << std::string(3000, '\0');

    struct Case {
        std::string environment;
        std::string input;
        int code;
        std::string named;  // what the error line names (or, with code 0, the one notice)
        std::string unsaid; // what it must not say
    };
    const Case cases[] = {
        {"", "file:" + wav.string(), 0, ""},
        {"", "none", 0, ""},
        {"SDL_AUDIODRIVER=disk", "mic", 0, ""},
        // No capture device at all: the run goes on, told once how to choose one.
        {"SDL_AUDIODRIVER=nosuchdriver", "mic", 0, "no capture device"},
        {"", "file:" + (folder.path() / "missing.wav").string(), 2, "missing.wav"},
        {"", "file:" + (folder.path() / "notes.txt").string(), 2, "notes.txt"},
        {"", "file:" + (folder.path() / "damaged.mp3").string(), 2, "damaged.mp3", "not exist"},
        {"SDL_AUDIODRIVER=disk", "mic:no such microphone", 2, "no such microphone"},
        {"", "microphone", 2, "microphone"},
        {"", "file:", 2, "file:"},
    };
    for (const Case& c : cases) {
        Result r = run(folder, c.environment, c.input);
        EXPECT_EQ(r.code, c.code) << c.input << ": " << r.err;
        if (c.code == 0 && c.named.empty()) {
            EXPECT_EQ(r.err, "") << c.input;
            continue;
        }
        if (c.code == 0) {
            EXPECT_NE(r.err.find("--audio-input list"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("file:"), std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        if (!c.unsaid.empty()) {
            EXPECT_EQ(r.err.find(c.unsaid), std::string::npos) << r.err;
        }
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

} // namespace
} // namespace harklet::test
