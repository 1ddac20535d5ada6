// Feeds arbitrary bytes to the UTF-8 and UTF-16 conversions, both ways: the
// narrow-to-wide one is checked against the table of well-formed UTF-8
// sequences, written out here independently, and what either one makes must
// convert back unchanged.
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, or 0: the
// Unicode standard's table of well-formed byte sequences, row by row.
size_t wellFormedLength(const uint8_t* s, size_t n)
{
    struct Row {
        uint8_t lead0, lead1, second0, second1;
        size_t length;
    };
    static constexpr Row ROWS[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const Row& r : ROWS) {
        if (s[0] < r.lead0 || s[0] > r.lead1)
            continue;
        if (n < r.length || s[1] < r.second0 || s[1] > r.second1)
            return 0;
        for (size_t k = 2; k < r.length; ++k)
            if (s[k] < 0x80 || s[k] > 0xBF)
                return 0;
        return r.length;
    }
    return 0;
}

char32_t decodeWellFormed(const uint8_t* s, size_t length)
{
    static constexpr uint8_t LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t c = s[0] & LEAD_BITS[length];
    for (size_t k = 1; k < length; ++k)
        c = (c << 6) | (s[k] & 0x3F);
    return c;
}

void checkNarrowToWide(const uint8_t* data, size_t size)
{
    std::u16string wide = platform::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
    size_t at = 0;
    for (size_t i = 0; i < size;) {
        size_t length = data[i] < 0x80 ? 1 : wellFormedLength(data + i, size - i);
        if (length == 0) {
            // Not UTF-8: one Windows-1252 character, which is the byte itself
            // outside 80 to 9F and never a surrogate.
            if (at >= wide.size() || (data[i] >= 0xA0 && wide[at] != data[i]) ||
                (wide[at] >= 0xD800 && wide[at] < 0xE000))
                abort();
            ++at;
            ++i;
            continue;
        }
        char32_t c = length == 1 ? data[i] : decodeWellFormed(data + i, length);
        if (c < 0x10000) {
            if (at >= wide.size() || wide[at] != c)
                abort();
            ++at;
        } else {
            c -= 0x10000;
            if (at + 1 >= wide.size() || wide[at] != 0xD800 + (c >> 10) || wide[at + 1] != 0xDC00 + (c & 0x3FF))
                abort();
            at += 2;
        }
        i += length;
    }
    if (at != wide.size())
        abort();
    if (platform::utf8ToUtf16(platform::utf16ToUtf8(wide)) != wide)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkNarrowToWide(data, size);

    // As wide text: the UTF-8 made from any units is well-formed, so decoding
    // and encoding it again gives the same bytes.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    std::string encoded = platform::utf16ToUtf8(units);
    for (size_t i = 0; i < encoded.size();) {
        size_t length =
            uint8_t(encoded[i]) < 0x80
                ? 1
                : wellFormedLength(reinterpret_cast<const uint8_t*>(encoded.data()) + i, encoded.size() - i);
        if (length == 0)
            abort();
        i += length;
    }
    if (platform::utf16ToUtf8(platform::utf8ToUtf16(encoded)) != encoded)
        abort();
    return 0;
}
