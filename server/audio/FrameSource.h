// The frames of a sound file, interleaved floats in [-1, 1]: MPEG audio (MP3)
// through libmpg123, told to keep quiet so that every message about a file is
// ours and names it, and everything else through libsndfile.
#pragma once

#include "server/audio/Decoder.h"

#include <cstddef>
#include <memory>
#include <string>

namespace harklet::server {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Up to `count` frames into `out` (count x channels floats); 0 at the end
    // or on an error.
    virtual std::size_t read(float* out, std::size_t count) = 0;
    // Once read() gave 0: empty at the end of the audio, else why it stopped.
    virtual std::string error() = 0;
};

// The file's source, with its rate, channels and (claimed) length in `info`;
// null with a one-line `error` when it is no sound file that can be read.
std::unique_ptr<FrameSource> openFrameSource(const std::string& path, AudioInfo& info, std::string& error);

} // namespace harklet::server
