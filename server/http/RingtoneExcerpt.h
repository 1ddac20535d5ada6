// The ringtone offer: a stretch of a track from the matched point, encoded as
// Ogg Vorbis in memory at the source's own rate (mono, or the first two
// channels), so the phone gets the music as it is, not the 8 kHz analysis copy.
#pragma once

#include <cstdint>
#include <string>

namespace harklet::server {

constexpr double RINGTONE_SECONDS = 30.0;

struct Ringtone {
    std::string ogg;
    std::string error; // empty on success
};

class RingtoneExcerpt {
public:
    // From `fromMs` into the file (moved back so that the excerpt is `seconds`
    // long when the track is long enough; negative points start at 0).
    static Ringtone make(const std::string& path, int64_t fromMs, double seconds = RINGTONE_SECONDS);
};

} // namespace harklet::server
