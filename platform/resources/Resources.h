// The program's resources by number: GIF pictures, WAVE sounds, icons and the
// string table, embedded in the executable. An Instance is the module that
// holds them.
#pragma once

#include "platform/drawing/Bitmap.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct ResourceModule {
    std::map<int32_t, std::span<const uint8_t>> images; // GIF
    std::map<int32_t, std::span<const uint8_t>> sounds; // WAVE
    std::map<int32_t, std::span<const uint8_t>> icons;  // PNG
    std::map<int32_t, std::u16string> strings;
};

using Instance = const ResourceModule*;

// LoadStringW into a buffer of bufferChars characters: the entry cut to
// bufferChars - 1 characters; empty when there is no such entry.
std::u16string loadString(Instance instance, int32_t id, size_t bufferChars);
// SHLoadImageResource: the GIF picture of that number, or none.
BitmapHandle loadImageResource(Instance instance, int32_t id);
// The bytes of a sound resource, empty when there is none.
std::span<const uint8_t> findSound(Instance instance, int32_t id);
// LoadIconW: the icon's picture, or none.
BitmapHandle loadIcon(Instance instance, int32_t id);

} // namespace platform
