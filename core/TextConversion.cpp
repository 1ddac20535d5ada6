/*
 * Hands texts to the platform's UTF-8 and UTF-16 conversions; the pointer overloads catch null
 * first, so a missing text stays distinct from an empty one.
 */
#include "core/TextConversion.h"

#include "platform/text/Utf.h"

namespace harklet {

std::optional<std::u16string> toWide(const char* text)
{
    if (!text)
        return std::nullopt;
    return platform::utf8ToUtf16(text);
}

std::u16string toWide(std::string_view text) { return platform::utf8ToUtf16(text); }

std::optional<std::string> toNarrow(const char16_t* text)
{
    if (!text)
        return std::nullopt;
    return platform::utf16ToUtf8(text);
}

std::string toNarrow(std::u16string_view text) { return platform::utf16ToUtf8(text); }

} // namespace harklet
