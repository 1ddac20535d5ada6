// A fresh temporary folder per test, removed with everything in it at the end,
// and small writers for the files tests put into it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace harklet::server::test {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    // Writes bytes to a file below the folder, making its parent folders.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// Sound files written with libsndfile, for tests that need real decodable
// audio. Format by extension: .wav (16-bit PCM), .flac, .ogg (Vorbis).
struct SoundFileTags {
    std::string title;
    std::string artist;
    std::string album;
};
void writeSoundFile(const std::string& path, const std::vector<float>& samples, int rate,
                    const SoundFileTags& tags = {});

// A deterministic music-like signal: notes of a few partials that change
// every quarter second, different for every `variant`.
std::vector<float> musicLikeSignal(double seconds, int rate, unsigned variant);

} // namespace harklet::server::test
