// The evaluation tool against the real server and the real client: its
// uploads carry the client's own header bytes, and a small run over generated
// tracks (mono and stereo, WAV, FLAC, Vorbis and Opus) names every indexed track, finds
// nothing in left-out tracks or noise, and ends with the summary line.
#include "audio/AudioRecorder.h"
#include "tests/server/support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using harklet::server::test::musicLikeSignal;
using harklet::server::test::ScratchFolder;

const std::filesystem::path EVAL_FOLDER =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "server" / "eval";

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {out, -1};
    std::array<char, 4096> buffer{};
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), got);
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

[[maybe_unused]] bool haveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(EvaluateTool, UploadsCarryTheClientsHeaderBytes)
{
    const auto [out, status] = capture("/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
                                       "import queries; sys.stdout.buffer.write(queries.CLIENT_HEADER)' " +
                                       quoted(EVAL_FOLDER.string()));
    ASSERT_EQ(status, 0);
    const auto& header = harklet::wavHeaderTemplate();
    ASSERT_EQ(out.size(), header.size());
    EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(header.data()), header.size()));
}

// A generated track as a sound file of the format its extension names, with
// the second channel of a stereo file a little quieter than the first.
[[maybe_unused]] void writeTrack(const std::string& path, double seconds, int rate, int channels, unsigned variant)
{
    const auto mono = musicLikeSignal(seconds, rate, variant);
    std::vector<float> frames;
    for (float v : mono)
        for (int c = 0; c < channels; ++c)
            frames.push_back(c == 0 ? v : 0.8f * v);
    const auto extension = std::filesystem::path(path).extension().string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = extension == ".flac"   ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                  : extension == ".ogg"  ? SF_FORMAT_OGG | SF_FORMAT_VORBIS
                  : extension == ".opus" ? SF_FORMAT_OGG | SF_FORMAT_OPUS
                                         : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    sf_writef_float(file, frames.data(), static_cast<sf_count_t>(mono.size()));
    sf_close(file);
}

TEST(EvaluateTool, SmallRunNamesIndexedTracksAndNothingElse)
{
#ifndef HARKLET_SERVER_BINARY
    GTEST_SKIP() << "harklet-server is not built";
#else
    if (!haveSox())
        GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh installs it)";
    ScratchFolder scratch;
    // Opus only because sox cannot read it here, so the tool must read it itself.
    writeTrack(scratch / "indexed/a/one.wav", 30, 44100, 2, 1);
    writeTrack(scratch / "indexed/a/two.flac", 30, 22050, 1, 2);
    writeTrack(scratch / "indexed/b/three.opus", 30, 48000, 2, 3);
    writeTrack(scratch / "indexed/b/four.ogg", 30, 16000, 1, 4);
    writeTrack(scratch / "left-out/five.flac", 30, 44100, 1, 5);
    writeTrack(scratch / "left-out/six.ogg", 30, 32000, 2, 6);

    const auto [out, status] =
        capture("/usr/bin/python3 " + quoted((EVAL_FOLDER / "evaluate").string()) + " --server " +
                quoted(HARKLET_SERVER_BINARY) + " --indexed " + quoted(scratch / "indexed") + " --unindexed " +
                quoted(scratch / "left-out") + " --work " + quoted(scratch / "work") +
                " --conditions clean,gsm+noise@9 --excerpts 2 --noise-queries 3"
                " --draw 5 --jobs 4");
    ASSERT_EQ(status, 0) << out;

    // 4 tracks x 2 excerpts per condition; 2 x 2 x 2 left-out uploads; 3 of each noise.
    EXPECT_NE(out.find("| clean | 8 | 100.0% |"), std::string::npos) << out;
    EXPECT_NE(out.find("| gsm+noise@9 | 8 |"), std::string::npos) << out;
    EXPECT_NE(out.find("| left-out tracks, all conditions | 8 | 0 |"), std::string::npos) << out;
    EXPECT_NE(out.find("| all negatives | 17 | 0 |"), std::string::npos) << out;
    EXPECT_NE(out.find("| tracks indexed / audio | 4 / 0.03 h |"), std::string::npos) << out;
    std::smatch last;
    const std::string lastLine = out.substr(out.rfind('\n', out.size() - 2) + 1);
    ASSERT_TRUE(std::regex_match(lastLine, last, std::regex(R"(top1 ([0-9.]+)% fp ([0-9.]+)% p99 ([0-9.]+) ms\n)")))
        << lastLine;
    EXPECT_EQ(last[1], "100.0");
    EXPECT_EQ(last[2], "0.00");
#endif
}

} // namespace
