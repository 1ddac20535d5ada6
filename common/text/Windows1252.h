// The Windows-1252 code page, which both the client and the server fall back
// to for bytes that are not UTF-8. Depends on nothing but the language.
#pragma once

namespace harklet::text {

// The character Windows-1252 gives `byte`, or 0 for the five bytes it leaves
// unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D); each caller decides what those
// become. Bytes below 0x80 and from 0xA0 on are Latin-1.
char32_t windows1252(unsigned char byte);

} // namespace harklet::text
