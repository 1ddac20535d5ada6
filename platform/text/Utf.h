// UTF-8 and UTF-16 conversion shared by the platform's services.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Invalid UTF-8 bytes are read as Windows-1252 characters, one per byte.
std::u16string utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
// Decodes UTF-16 into code points; an unpaired surrogate becomes U+FFFD.
std::u32string codePointsOf(std::u16string_view text);

} // namespace platform
