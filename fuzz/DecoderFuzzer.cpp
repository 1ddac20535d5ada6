// Feeds arbitrary bytes to the server's decoder as a music file found while
// indexing, named by the first byte as WAV, MP3, Ogg or FLAC: it gives
// samples or one line of error, never more samples than its length cap, and
// never a crash.
#include "server/audio/Decoder.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// libsndfile's Ogg Vorbis reader, refusing a file cut off inside its headers,
// leaves libvorbis's vorbis_info behind (see scripts/lsan-suppressions.txt).
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbis.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const NAMES[] = {"f.wav", "f.mp3", "f.ogg", "f.flac"};
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("harklet-fuzz-decoder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / NAMES[data[0] % 4];
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    uint64_t samples = 0;
    const std::string error = harklet::server::Decoder::decodeStream(
        file.string(), [&](std::span<const float> block) { samples += block.size(); });
    std::filesystem::remove(file);
    if (error.find('\n') != std::string::npos ||
        samples > harklet::server::MAX_DECODE_SECONDS * harklet::server::ANALYSIS_RATE + 100000)
        abort();
    return 0;
}
