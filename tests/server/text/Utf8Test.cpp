// Making tag bytes valid UTF-8 and cutting texts on character boundaries.
#include "server/text/Utf8.h"

#include <gtest/gtest.h>

namespace harklet::server {
namespace {

TEST(Utf8, InvalidBytesAreReadAsWindows1252AndValidTextIsKept)
{
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"plain", "plain"},
             {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
             {"Caf\xE9", "Caf\xC3\xA9"},                                           // Latin-1 e acute
             {"\x80", "\xE2\x82\xAC"},                                             // 1252 euro sign
             {"\x81", "\xEF\xBF\xBD"},                                             // unassigned in 1252
             {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                     // overlong slash
             {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                     // a surrogate
             {"\xF4\x90\x80\x80", "\xC3\xB4\xEF\xBF\xBD\xE2\x82\xAC\xE2\x82\xAC"}, // past U+10FFFF
             {"ab\xE2\x82", "ab\xC3\xA2\xE2\x80\x9A"},                             // cut sequence at the end
         })
        EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
}

TEST(Utf8, TruncationCountsUtf16UnitsAndNeverSplitsACharacter)
{
    std::string text = "a\xC3\xA9\xF0\x9F\x8E\xB5z"; // a, e acute, one astral (2 units), z
    EXPECT_EQ(truncateUtf16Units(text, 10), text);
    EXPECT_EQ(truncateUtf16Units(text, 4), text.substr(0, 7));
    EXPECT_EQ(truncateUtf16Units(text, 3), "a\xC3\xA9"); // the astral character would need 2
    EXPECT_EQ(truncateUtf16Units(text, 0), "");
    EXPECT_EQ(truncateBytes(text, 2), "a");
    EXPECT_EQ(truncateBytes(text, 6), "a\xC3\xA9");
    EXPECT_EQ(truncateBytes(text, 7), text.substr(0, 7));
}

TEST(Utf8, TrimmedRemovesBlanksAndLineEndsOnlyAtTheEnds)
{
    EXPECT_EQ(trimmed(" \t a b \r\n"), "a b");
    EXPECT_EQ(trimmed(" \n "), "");
}

} // namespace
} // namespace harklet::server
