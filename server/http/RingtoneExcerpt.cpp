// libsndfile reads the source and writes Ogg Vorbis through its virtual I/O
// into a string, so no temporary file is ever made.
#include "server/http/RingtoneExcerpt.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace harklet::server {

namespace {

// The output file that libsndfile sees through the mem* callbacks, which get it as their user
// pointer. The position is never negative, as memSeek clamps it.
struct MemoryFile {
    std::string bytes;
    sf_count_t position = 0;
};

sf_count_t memLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

// Any whence other than SEEK_CUR or SEEK_END counts from the start. A position past the end is
// allowed; the next write then grows the string to reach it.
sf_count_t memSeek(sf_count_t offset, int whence, void* user)
{
    auto* f = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? memLength(user) : 0;
    f->position = std::max<sf_count_t>(0, base + offset);
    return f->position;
}

sf_count_t memRead(void* out, sf_count_t count, void* user)
{
    auto* f = static_cast<MemoryFile*>(user);
    sf_count_t available = std::max<sf_count_t>(0, memLength(user) - f->position);
    sf_count_t n = std::min(count, available);
    std::memcpy(out, f->bytes.data() + f->position, static_cast<size_t>(n));
    f->position += n;
    return n;
}

// Grows the string only when the write passes its end, so overwriting earlier bytes keeps what
// follows them. With 100 bytes held, 20 written at 90 make it 110 long.
sf_count_t memWrite(const void* in, sf_count_t count, void* user)
{
    auto* f = static_cast<MemoryFile*>(user);
    size_t end = static_cast<size_t>(f->position + count);
    if (end > f->bytes.size())
        f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->position, in, static_cast<size_t>(count));
    f->position += count;
    return count;
}

sf_count_t memTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// The handle belongs to libsndfile and must be released with sf_close, not delete.
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePointer = std::unique_ptr<SNDFILE, SndfileCloser>;

} // namespace

Ringtone RingtoneExcerpt::make(const std::string& path, int64_t fromMs, double seconds)
{
    Ringtone out;
    SF_INFO inInfo{};
    SndfilePointer in(sf_open(path.c_str(), SFM_READ, &inInfo));
    if (!in) {
        // Opening gave no handle to ask, so the null argument fetches the library's error from the
        // failed open.
        out.error = std::string("cannot read the track: ") + sf_strerror(nullptr);
        return out;
    }
    const sf_count_t rate = inInfo.samplerate;
    const sf_count_t wanted = static_cast<sf_count_t>(seconds * static_cast<double>(rate));
    // Milliseconds to frames, multiplying before dividing so that no fraction of a second is lost.
    sf_count_t start = std::max<int64_t>(0, fromMs) * rate / 1000;
    // At 44100 Hz, a 200 s track has 8820000 frames and a 30 s excerpt needs 1323000. A match at
    // 190 s is moved back to frame 7497000, which is 170 s. A track shorter than the excerpt
    // starts at 0.
    if (inInfo.frames > 0)
        start = std::max<sf_count_t>(0, std::min(start, inInfo.frames - wanted));
    if (start > 0 && sf_seek(in.get(), start, SEEK_SET) < 0) {
        // Some streams cannot seek: read up to the point instead.
        std::vector<float> skip(static_cast<size_t>(4096 * inInfo.channels));
        for (sf_count_t left = start; left > 0;) {
            sf_count_t n = sf_readf_float(in.get(), skip.data(), std::min<sf_count_t>(left, 4096));
            // The stream ended or failed before the starting point.
            if (n <= 0)
                break;
            left -= n;
        }
    }

    const int outChannels = inInfo.channels == 1 ? 1 : 2;
    SF_INFO outInfo{};
    outInfo.samplerate = inInfo.samplerate;
    outInfo.channels = outChannels;
    outInfo.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    // Declared before the sink, which holds its address and still writes to it while closing.
    MemoryFile memory;
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    {
        // The enclosing block closes the sink before the bytes are used: closing writes out the
        // last Ogg data through memWrite.
        SndfilePointer sink(sf_open_virtual(&io, SFM_WRITE, &outInfo, &memory));
        if (!sink) {
            out.error = std::string("cannot encode Ogg Vorbis: ") + sf_strerror(nullptr);
            return out;
        }
        double quality = 0.4; // 0 lowest to 1 highest; about 128 kbit/s for stereo music
        // Has to be set before the first samples are written to take effect.
        sf_command(sink.get(), SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
        const sf_count_t block = 4096;
        // libsndfile's readf and writef calls count frames, so a buffer needs block times channels
        // floats: 8192 for stereo.
        std::vector<float> source(static_cast<size_t>(block * inInfo.channels));
        std::vector<float> target(static_cast<size_t>(block * outChannels));
        for (sf_count_t left = wanted; left > 0;) {
            sf_count_t n = sf_readf_float(in.get(), source.data(), std::min(left, block));
            if (n <= 0)
                break;
            // Samples are interleaved, and each side has its own stride. From a six-channel
            // source, frame 2 is read at 12 and 13 and written at 4 and 5; the other four channels
            // are dropped.
            for (sf_count_t i = 0; i < n; ++i)
                for (int c = 0; c < outChannels; ++c)
                    target[static_cast<size_t>(i * outChannels + c)] =
                        source[static_cast<size_t>(i * inInfo.channels + c)];
            sf_writef_float(sink.get(), target.data(), n);
            left -= n;
        }
    }
    if (memory.bytes.empty()) {
        out.error = "the track has no sound at that point";
        return out;
    }
    out.ogg = std::move(memory.bytes);
    return out;
}

} // namespace harklet::server
