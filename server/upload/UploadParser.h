// Turns an identification upload into 8000 Hz mono samples. The client sends
// a fixed 4096-byte header that general WAV readers reject (big-endian RIFF
// size, a bits field of 1, a data size of 0, a padding chunk), so the chunks
// are walked here, bounded by the body's length and never by the sizes the
// header claims. Correct 16-bit PCM WAVs (mono or stereo, 8-48 kHz) are taken
// too; anything else is a reason for a 400.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace harklet::server {

// Bodies longer than this are refused (the client's is 180096 bytes); the
// HTTP layer checks Content-Length against it before reading the body.
constexpr std::size_t MAX_UPLOAD_BYTES = 256 * 1024;

enum class UploadKind { CLIENT_IMAGE, WAV };

struct UploadResult {
    std::vector<float> samples; // 8000 Hz mono, [-1, 1)
    UploadKind kind = UploadKind::WAV;
    std::string error; // empty when the upload is usable: the reason for a 400
    bool ok() const { return error.empty(); }
};

UploadResult parseUpload(std::span<const uint8_t> body);

} // namespace harklet::server
