// Feeds arbitrary bytes to the UTF-8 and UTF-16 conversions, both ways, and
// checks that what they make converts back unchanged.
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As narrow text: every byte decodes to something, never to a lone surrogate,
    // so the wide result survives a round trip.
    std::string_view narrow(reinterpret_cast<const char*>(data), size);
    std::u16string wide = platform::utf8ToUtf16(narrow);
    if (wide.size() > narrow.size())
        abort();
    if (platform::utf8ToUtf16(platform::utf16ToUtf8(wide)) != wide)
        abort();

    // As wide text: the UTF-8 made from any units is valid UTF-8, so decoding and
    // encoding it again gives the same bytes.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    std::string encoded = platform::utf16ToUtf8(units);
    if (platform::utf16ToUtf8(platform::utf8ToUtf16(encoded)) != encoded)
        abort();
    return 0;
}
