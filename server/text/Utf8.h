// UTF-8 helpers for texts that come from files and tags of unknown care:
// making any bytes valid UTF-8 and cutting texts without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harklet::server {

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

// Valid UTF-8 stays as it is; every byte that is not part of a valid sequence
// is read as a Windows-1252 character (as the client reads such bytes), so
// Latin-1 texts keep their accented letters.
std::string toValidUtf8(std::string_view bytes);

// Blanks and line ends removed from both ends.
std::string trimmed(std::string_view text);

// The longest prefix of valid UTF-8 `text` that is at most `maxUnits` UTF-16
// units long (a character beyond the basic plane counts two).
std::string truncateUtf16Units(std::string_view text, size_t maxUnits);

// The longest prefix of valid UTF-8 `text` of at most `maxBytes` bytes that
// ends on a character boundary.
std::string truncateBytes(std::string_view text, size_t maxBytes);

} // namespace harklet::server
