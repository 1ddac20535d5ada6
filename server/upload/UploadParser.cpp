// Chunk walk over an upload. Every offset is checked against the body's
// length before it is read; the sizes in the header are only hints.
#include "server/upload/UploadParser.h"

#include "server/audio/Resampler.h"

#include <cstring>

namespace harklet::server {

namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// The refusal text for the sample rate in parseUpload spells out 8000 and 48000, so a change to
// either limit has to be made there too.
constexpr uint32_t MIN_RATE = 8000;
constexpr uint32_t MAX_RATE = 48000;
constexpr uint32_t TARGET_RATE = 8000;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p)
{
    // Each byte is widened to unsigned 32 bits before its shift, so a top byte of 0x80 or more
    // never lands in the sign bit of an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// Reads four bytes without knowing a length, so the caller must first make sure that they lie
// within the body.
bool isId(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

struct Format {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
    uint16_t subTag = 0; // the PCM/float code inside an extensible format
};

UploadResult failure(std::string reason)
{
    UploadResult r;
    r.error = std::move(reason);
    return r;
}

} // namespace

UploadResult parseUpload(std::span<const uint8_t> body)
{
    const uint64_t size = body.size();
    if (size > MAX_UPLOAD_BYTES)
        return failure("upload of " + std::to_string(size) + " bytes is over the limit of " +
                       std::to_string(MAX_UPLOAD_BYTES));
    const uint8_t* b = body.data();
    // The length test ends the condition early, so a body under 12 bytes is never read here. Bytes
    // 4 to 7, the RIFF size, are passed over unread.
    if (size < 12 || !isId(b, "RIFF") || !isId(b + 8, "WAVE"))
        return failure("not a WAV file (no RIFF/WAVE header)");

    Format fmt;
    bool haveFormat = false;
    uint64_t dataStart = 0;
    uint64_t dataLength = 0;
    bool haveData = false;
    uint32_t declaredDataSize = 0;

    // The condition keeps contentStart within size, so available cannot wrap below zero. Positions
    // are 64 bits wide: a chunkSize near 4 GiB moves pos past the end and stops the loop instead
    // of wrapping, and a pass that goes on advances by at least 8 bytes.
    for (uint64_t pos = 12; pos + 8 <= size;) {
        const uint8_t* chunk = b + pos;
        const uint32_t chunkSize = le32(chunk + 4);
        const uint64_t contentStart = pos + 8;
        const uint64_t available = size - contentStart;
        if (isId(chunk, "fmt ")) {
            if (chunkSize < 16 || available < 16)
                return failure("truncated fmt chunk");
            const uint8_t* f = chunk + 8;
            fmt.tag = le16(f);
            fmt.channels = le16(f + 2);
            fmt.rate = le32(f + 4);
            fmt.blockAlign = le16(f + 12);
            fmt.bits = le16(f + 14);
            // A shorter extensible chunk leaves subTag at 0, which the PCM check after the walk
            // refuses.
            if (fmt.tag == FORMAT_EXTENSIBLE && chunkSize >= 40 && available >= 40)
                fmt.subTag = le16(f + 24);
            haveFormat = true;
        } else if (isId(chunk, "data")) {
            if (!haveFormat)
                return failure("data chunk before the fmt chunk");
            // The client's image says 0 here; a truncated body says more than
            // it holds. Either way the samples are what the body holds.
            declaredDataSize = chunkSize;
            dataStart = contentStart;
            // With 100 bytes left, a declared 0 or 5000 gives 100, and a declared 60 gives 60.
            dataLength = (chunkSize == 0 || chunkSize > available) ? available : chunkSize;
            haveData = true;
            break;
        }
        // RIFF pads odd-sized chunks to an even length.
        pos = contentStart + chunkSize + (chunkSize & 1u);
    }

    if (!haveFormat)
        return failure("no fmt chunk");
    if (!haveData)
        return failure("no data chunk");

    const bool pcm = fmt.tag == FORMAT_PCM || (fmt.tag == FORMAT_EXTENSIBLE && fmt.subTag == FORMAT_PCM);
    if (!pcm)
        return failure("not PCM (format " + std::to_string(fmt.tag) + ")");
    if (fmt.channels != 1 && fmt.channels != 2)
        return failure(std::to_string(fmt.channels) + " channels (1 or 2 are taken)");
    if (fmt.rate < MIN_RATE || fmt.rate > MAX_RATE)
        return failure("sample rate " + std::to_string(fmt.rate) + " Hz (8000 to 48000 are taken)");
    // The client writes 1 in the bits field; the block alignment is what
    // tells its 16-bit samples apart.
    if (fmt.blockAlign != 2u * fmt.channels)
        return failure("samples of " + std::to_string(fmt.bits) + " bits, block alignment " +
                       std::to_string(fmt.blockAlign) + " (only 16-bit samples are taken)");

    // The alignment is 2 or 4 by now, so this never divides by zero. A partial last frame is
    // dropped: 7 stereo bytes give one frame.
    const uint64_t frames = dataLength / fmt.blockAlign;
    if (frames == 0)
        return failure("no samples");

    UploadResult result;
    // Either sign alone is enough: 16 in the bits field with a declared size of 0 still counts as
    // CLIENT_IMAGE.
    result.kind = (fmt.bits != 16 || declaredDataSize == 0) ? UploadKind::CLIENT_IMAGE : UploadKind::WAV;
    std::vector<float> mono(frames);
    const uint8_t* data = b + dataStart;
    constexpr float SCALE = 1.0f / 32768.0f;
    if (fmt.channels == 1) {
        for (uint64_t i = 0; i < frames; ++i)
            mono[i] = static_cast<int16_t>(le16(data + 2 * i)) * SCALE;
    } else {
        for (uint64_t i = 0; i < frames; ++i) {
            const int left = static_cast<int16_t>(le16(data + 4 * i));
            const int right = static_cast<int16_t>(le16(data + 4 * i + 2));
            // The sum is taken in int, where two 16-bit values cannot overflow, and is halved by
            // the scale: -32768 on both sides gives -65536 / 65536 = -1.
            mono[i] = (left + right) * (0.5f * SCALE);
        }
    }
    result.samples = fmt.rate == TARGET_RATE ? std::move(mono) : resample(mono, fmt.rate, TARGET_RATE);
    // At least one frame went in, so an empty result can only come from resample.
    if (result.samples.empty())
        return failure("no samples");
    return result;
}

} // namespace harklet::server
