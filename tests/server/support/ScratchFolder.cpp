// Temporary folders and generated sound files for the server tests.
#include "ScratchFolder.h"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace harklet::server::test {

ScratchFolder::ScratchFolder()
{
    std::string pattern = (fs::temp_directory_path() / "harklet-server-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so path_ can take the name only after the
    // call.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    fs::remove_all(path_, ec);
}

std::string ScratchFolder::write(const std::string& name, const std::string& bytes) const
{
    // An absolute name would replace path_ altogether in this join, so names must be relative to
    // stay below the folder.
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file.string();
}

void writeSoundFile(const std::string& path, const std::vector<float>& samples, int rate, const SoundFileTags& tags)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    // The comparison is case-sensitive, and an unmatched extension, or none, gives a WAV.
    std::string extension = fs::path(path).extension().string();
    if (extension == ".flac")
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    else if (extension == ".ogg")
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    else
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    fs::create_directories(fs::path(path).parent_path());
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // Tags go in before the samples because FLAC and Ogg store their comments ahead of the audio.
    if (!tags.title.empty())
        sf_set_string(file, SF_STR_TITLE, tags.title.c_str());
    if (!tags.artist.empty())
        sf_set_string(file, SF_STR_ARTIST, tags.artist.c_str());
    if (!tags.album.empty())
        sf_set_string(file, SF_STR_ALBUM, tags.album.c_str());
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

std::vector<float> musicLikeSignal(double seconds, int rate, unsigned variant)
{
    std::mt19937 random(variant * 7919u + 17u);
    std::uniform_real_distribution<double> pitch(200.0, 3000.0);
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    // 2000 samples at 8000 Hz; rate must be at least 4, or the modulo below divides by zero.
    const size_t noteLength = static_cast<size_t>(rate / 4);
    double f[3] = {};
    double phase[3] = {};
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % noteLength == 0)
            for (double& fk : f)
                fk = pitch(random);
        double v = 0;
        for (int k = 0; k < 3; ++k) {
            // Phase carries on across a pitch change, so the wave has no jump where notes meet.
            phase[k] += 2 * M_PI * f[k] / rate;
            v += std::sin(phase[k]) / (k + 1);
        }
        // The partials weigh 1, 1/2 and 1/3, at most 1.83 together, so the result stays within
        // 0.55 either way.
        out[i] = static_cast<float>(0.3 * v);
    }
    return out;
}

} // namespace harklet::server::test
