// Cover pictures: decoding the JPEG or PNG that a music file embeds or that
// lies beside it, scaling, and encoding the baseline JPEGs the client can show
// (the 88 x 88 album art, the 240 x 320 wallpaper). Damaged or oversized
// pictures give none, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace harklet::server {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // width x height x 3, rows top to bottom
};

enum class Fit {
    INSIDE, // the whole picture, aspect kept, within the box (one side may be shorter)
    FILL    // exactly the box, aspect kept, the overflow cropped evenly
};

constexpr int ALBUM_ART_SIZE = 88;
constexpr int WALLPAPER_WIDTH = 240;
constexpr int WALLPAPER_HEIGHT = 320;

class CoverImage {
public:
    // A JPEG or PNG (told by its signature). JPEGs much larger than
    // `wantWidth` x `wantHeight` are decoded at a reduced scale, never below it.
    static std::optional<Picture> decode(std::span<const uint8_t> bytes, int wantWidth = 0, int wantHeight = 0);
    static Picture scale(const Picture& picture, int width, int height, Fit fit);
    // A baseline (not progressive) JPEG; empty when encoding fails.
    static std::string encodeJpeg(const Picture& picture, int quality = 85);

    // The first of `candidates` (picture file bytes) that decodes, made into a
    // baseline JPEG of the box; empty when none decodes.
    static std::string makeJpeg(const std::vector<std::string>& candidates, int width, int height, Fit fit);
};

} // namespace harklet::server
