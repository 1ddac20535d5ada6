// Feeds arbitrary bytes, as a sound file, to the sound-file input: it is
// refused with one line, or it gives a recording's worth of samples (or fewer,
// for a short file) however its header describes it.
#include "platform/wavein/FileSource.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input lives in memory, named by a path, so no disk is involved.
    static const int fd = memfd_create("sound", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    constexpr size_t RECORDING = 11 * 8000;
    std::string error;
    std::unique_ptr<platform::FileSource> source = platform::FileSource::load(path, 8000, error);
    if (!source) {
        if (error.empty() || error.find('\n') != std::string::npos || error.find(path) == std::string::npos)
            abort();
        return 0;
    }
    const std::vector<int16_t>& samples = source->samples(RECORDING);
    // Conversion stops at most a read block past what was asked for.
    if (samples.size() > RECORDING + 64 * 1024)
        abort();
    return 0;
}
