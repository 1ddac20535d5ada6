// The SMS text our server sends: the words about the song and its page's
// address in one message, the address never cut, read back by the client's
// own reply parser.
#include "server/http/ReplyEncoder.h"

#include "id/ReplyParser.h"

#include <gtest/gtest.h>

namespace harklet::server {
namespace {

const std::string PAGE = "http://127.0.0.1:8642/song/7"; // 28 bytes

// UTF-16 units of valid UTF-8: one per character, two for a 4-byte one.
size_t utf16Units(std::string_view text)
{
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++units;
        if (c >= 0xF0)
            ++units;
    }
    return units;
}

TEST(SmsTextContract, TheAddressFollowsTheWordsWithinOneMessage)
{
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string note = "\xF0\x9F\x8E\xB5"; // U+1F3B5, two units
    struct Case {
        const char* what;
        std::string words;
        std::string address;
        std::string expected;
    };
    const Case cases[] = {
        {"short words stay whole", "\"Song\" by Band, found with Harklet", PAGE,
         "\"Song\" by Band, found with Harklet " + PAGE},
        // 160 - 28 - 1 = 131 units for the words: 130 of them and the ellipsis.
        {"long words give way", "\"" + std::string(200, 'a') + "\"", PAGE,
         "\"" + std::string(129, 'a') + ellipsis + " " + PAGE},
        {"words that fit exactly are not cut", std::string(131, 'b'), PAGE, std::string(131, 'b').append(" ") + PAGE},
        {"one unit more is cut", std::string(132, 'b'), PAGE, std::string(130, 'b') + ellipsis + " " + PAGE},
        {"a character of two units is not halved", std::string(129, 'c') + note + "dd", PAGE,
         std::string(129, 'c') + ellipsis + " " + PAGE},
        {"the address is cleaned, not cut", "x", "http://h/song/7 \xC3\xA9", "x http://h/song/7%C3%A9"},
        {"an address too long for a message is left out", "\"Song\"", "http://h/" + std::string(160, 'p'), "\"Song\""},
        {"no words: the address alone", "", PAGE, PAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = ReplyEncoder::smsText(c.words, c.address);
        EXPECT_EQ(text, c.expected);
        EXPECT_LE(utf16Units(text), MAX_SMS_UNITS);
    }
}

TEST(SmsTextContract, TheClientReceivesTheWholeText)
{
    ReplyFields f;
    f.artist = "Band";
    f.smsMessage = ReplyEncoder::smsText("\"" + std::string(300, 'e') + "\" by Band", PAGE);
    TagPointer tag = parseReplyText(ReplyEncoder::encode(f), 1);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->smsMessage, f.smsMessage) << "the encoder's own cleaning changes nothing";
    EXPECT_EQ(utf16Units(tag->smsMessage), MAX_SMS_UNITS);
    EXPECT_TRUE(tag->smsMessage.ends_with(" " + PAGE));
}

} // namespace
} // namespace harklet::server
