// Conversion between the narrow texts of the network side (bytes, UTF-8) and
// the wide texts shown on screen (16-bit units). Bytes that are not valid
// UTF-8 are read as Windows-1252 characters, so texts from older servers
// still show their accented letters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harklet {

// None gives none.
std::optional<std::u16string> toWide(const char* text);
std::u16string toWide(std::string_view text);
// None gives none. Every character fits, however many bytes it needs.
std::optional<std::string> toNarrow(const char16_t* text);
std::string toNarrow(std::u16string_view text);

} // namespace harklet
