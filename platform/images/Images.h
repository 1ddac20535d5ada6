// Image decoding: GIF, JPEG and PNG from memory or from a file. Any failure
// gives none, never a crash. PNG writing serves snapshots of the display.
#pragma once

#include "platform/drawing/Bitmap.h"

#include <filesystem>
#include <span>
#include <string>

namespace platform {

// Decodes a GIF, JPEG or PNG image, told apart by its first bytes.
BitmapHandle decodeImage(std::span<const uint8_t> bytes);
// SHLoadImageFile: the picture in a JPEG, GIF or PNG file, or none.
BitmapHandle loadImageFile(const std::u16string& devicePath);
BitmapHandle loadImageFromHostFile(const std::filesystem::path& path);
// Writes the bitmap as a PNG file; false on failure.
bool writePng(const Bitmap& bitmap, const std::filesystem::path& path);

} // namespace platform
