// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing past
// U+10FFFF), with Windows-1252 for the bytes that do not decode.
#include "server/text/Utf8.h"

#include "common/text/Windows1252.h"

#include <cstdint>

namespace harklet::server {

// Makes valid UTF-8 out of bytes in an uncertain encoding, and trims or shortens text.
// sequenceLength decides what counts as a character: toValidUtf8 copies what it accepts and sends
// other bytes through Windows-1252 and appendUtf8, and truncateUtf16Units steps by it. The
// truncating functions expect text that is already valid, so cleaning comes first.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Length of the valid sequence at `i`, or 0 when the byte there starts none.
size_t sequenceLength(std::string_view s, size_t i)
{
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t lead = b(i);
    if (lead < 0x80)
        return 1;
    size_t n;
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        // Continuation bytes end up here, as do C0 and C1, which could only begin overlong forms,
        // and everything from F5 up.
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Catches what the lead byte alone cannot rule out: E0 80 80 is overlong, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 lies past the last code point.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
        return 0;
    return n;
}

} // namespace

std::string toValidUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = sequenceLength(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        // Consumes one byte only, so whatever follows is tested afresh. In E9 20 the E9 lacks its
        // continuation bytes and becomes U+00E9, and the 20 is then read as a space.
        auto byte = static_cast<uint8_t>(bytes[i++]);
        // The code page's five unassigned bytes become U+FFFD.
        char32_t cp = text::windows1252(byte);
        appendUtf8(out, cp ? cp : 0xFFFD);
    }
    return out;
}

std::string trimmed(std::string_view text)
{
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string truncateUtf16Units(std::string_view text, size_t maxUnits)
{
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t n = sequenceLength(text, i);
        if (n == 0)
            n = 1; // not expected in valid input; counted as one unit
        // Four-byte sequences lie past U+FFFF and take a surrogate pair in UTF-16. With maxUnits
        // 3, two letters and an emoji would cost 4, so the result ends after the letters.
        size_t cost = n == 4 ? 2 : 1;
        if (units + cost > maxUnits)
            break;
        units += cost;
        i += n;
    }
    return std::string(text.substr(0, i));
}

std::string truncateBytes(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    size_t end = maxBytes;
    // Looks at the first byte left out; if it is a continuation byte, the cut would split a
    // character. For 61 C3 A9 and maxBytes 2, end moves from A9 back to C3 and just 61 is kept.
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

} // namespace harklet::server
