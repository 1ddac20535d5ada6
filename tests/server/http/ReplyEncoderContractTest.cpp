// What the encoder writes, read back by the client's own reply parser: every
// field arrives as sent, hostile values cannot break out of their element, and
// the longest reply still fits the bytes the client reads back from a stored tag.
#include "server/http/ReplyEncoder.h"

#include "id/ReplyParser.h"

#include <gtest/gtest.h>

namespace harklet::server {
namespace {

// Each test fills a ReplyFields, encodes it and hands the body to readBack, so most expectations
// are on the Tag the parser yields, not on the markup. The first and last tests look at the raw
// bytes too. Album, artist and title come back as UTF-16, links and the SMS text as byte strings,
// so their sizes count different units.
TagPointer readBack(const std::string& body) { return parseReplyText(body, 1); }

// Two bytes for each UTF-16 unit and one for each byte of the narrow strings, plus one extra
// element per string, as a terminator would take. albumArtUrl is not counted.
size_t storedTagBytes(const Tag& t)
{
    return 2 * (t.album.size() + t.artist.size() + t.trackTitle.size() + 3) + t.wallpaperUrl.size() +
           t.ringerUrl.size() + t.smsMessage.size() + t.recommendUrl.size() + t.fullSongUrl.size() + 5;
}

TEST(ReplyEncoderContract, EveryFieldParsesBackAsSent)
{
    ReplyFields f;
    f.album = "Caf\xC3\xA9 Album";
    f.artist = "The Band";
    f.trackTitle = "Song \xF0\x9F\x8E\xB5";
    f.albumArtUrl = "http://127.0.0.1:8642/art/7.jpg";
    f.wallpaperUrl = "http://127.0.0.1:8642/wallpaper/7.jpg";
    f.ringerUrl = "http://127.0.0.1:8642/ringer/7/61000.ogg";
    f.smsMessage = "Song by The Band";
    f.recommendUrl = "http://127.0.0.1:8642/recommend/7";
    f.fullSongUrl = "http://127.0.0.1:8642/song/7";
    f.trackId = 7;
    f.score = 42;
    f.offsetMs = 61000;
    std::string body = ReplyEncoder::encode(f);

    ASSERT_GE(body.size(), 4u);
    EXPECT_EQ(body[0], '\0');
    // Three bytes, high one first, give the length without the four header bytes: 0, 1, 44 would
    // mean 300. The casts keep bytes from 0x80 up from turning negative where char is signed.
    size_t length =
        (static_cast<uint8_t>(body[1]) << 16) | (static_cast<uint8_t>(body[2]) << 8) | static_cast<uint8_t>(body[3]);
    EXPECT_EQ(length, body.size() - 4);
    // The numbers are checked in the raw body, which also pins their order and that nothing stands
    // between them.
    EXPECT_NE(body.find("<TRACK_ID>7</TRACK_ID><SCORE>42</SCORE><OFFSET_MS>61000</OFFSET_MS>"), std::string::npos);

    TagPointer tag = readBack(body);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->album, u"Caf\u00e9 Album");
    EXPECT_EQ(tag->artist, u"The Band");
    EXPECT_EQ(tag->trackTitle, u"Song \U0001F3B5");
    EXPECT_EQ(tag->albumArtUrl, f.albumArtUrl);
    EXPECT_EQ(tag->wallpaperUrl, f.wallpaperUrl);
    EXPECT_EQ(tag->ringerUrl, f.ringerUrl);
    EXPECT_EQ(tag->smsMessage, f.smsMessage);
    EXPECT_EQ(tag->recommendUrl, f.recommendUrl);
    EXPECT_EQ(tag->fullSongUrl, f.fullSongUrl);
}

TEST(ReplyEncoderContract, HostileValuesStayInsideTheirElements)
{
    struct Case {
        std::string title;
        std::u16string expected;
    };
    // Angle brackets become the look-alikes U+2039 and U+203A, so no value can open or close an
    // element. NUL, CR, LF and tab each turn into one space, which is why CR LF leaves two, while
    // a C1 control vanishes. The explicit 12 keeps the text after the NUL in the string. The
    // literal before "break" is split because b is a hex digit and would extend the escape.
    for (const Case& c : std::initializer_list<Case>{
             {"a</TRACK_TITLE>b", u"a\u2039/TRACK_TITLE\u203Ab"},
             {"<ALBUM>x</ALBUM>", u"\u2039ALBUM\u203Ax\u2039/ALBUM\u203A"},
             {std::string("before\0after", 12), u"before after"},
             {"line\r\nend\tx\x01y\x7F", u"line  end x y"},
             {"c1\xC2\x85here", u"c1here"},
             {"no\xC2\xA0"
              "break",
              u"no\u00A0break"},        // the first character past the C1 controls stays
             {"Caf\xE9", u"Caf\u00e9"}, // Latin-1 byte read as Windows-1252, sent as UTF-8
             {"  padded  ", u"padded"},
         }) {
        ReplyFields f;
        f.trackTitle = c.title;
        f.artist = c.title;
        // A fixed, harmless link: it must arrive unchanged whatever the title and artist hold.
        f.albumArtUrl = "http://h/a.jpg";
        TagPointer tag = readBack(ReplyEncoder::encode(f));
        ASSERT_TRUE(tag) << c.title;
        EXPECT_EQ(tag->trackTitle, c.expected) << c.title;
        EXPECT_EQ(tag->artist, c.expected) << c.title;
        EXPECT_EQ(tag->albumArtUrl, "http://h/a.jpg") << c.title;
    }
}

TEST(ReplyEncoderContract, LinksAreEscapedOrHiddenWithNull)
{
    struct Case {
        std::string link, expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"", "null"},
             {"http://h/x?a=<b>&c=\"d\"", "http://h/x?a=%3Cb%3E&c=%22d%22"},
             {"http://h/\xC3\xA9 \r\n", "http://h/%C3%A9"},
             {"http://h/" + std::string(291, 'a'), "http://h/" + std::string(291, 'a')},
             {"http://h/" + std::string(292, 'a'), "null"}, // 301 bytes: cut, it would lead nowhere
         }) {
        ReplyFields f;
        f.fullSongUrl = c.link;
        f.albumArtUrl = c.link;
        TagPointer tag = readBack(ReplyEncoder::encode(f));
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->fullSongUrl, c.expected) << c.link;
        EXPECT_EQ(tag->albumArtUrl, c.expected) << c.link;
    }
}

TEST(ReplyEncoderContract, LongestReplyFitsTheStoredTag)
{
    ReplyFields f;
    f.album = std::string(500, 'a');
    f.artist = "";
    for (int i = 0; i < 300; ++i)
        f.artist += "\xC3\xA9";
    for (int i = 0; i < 300; ++i)
        f.trackTitle += "\xF0\x9F\x8E\xB5"; // two UTF-16 units each
    for (int i = 0; i < 300; ++i)
        f.smsMessage += "\xE2\x82\xAC";
    // 9 + 291 = 300 bytes, the longest link that is sent whole.
    std::string link = "http://h/" + std::string(291, 'x');
    f.albumArtUrl = f.wallpaperUrl = f.ringerUrl = f.recommendUrl = f.fullSongUrl = link;

    TagPointer tag = readBack(ReplyEncoder::encode(f));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->album.size(), 200u);
    EXPECT_EQ(tag->artist.size(), 200u);
    // 200 units are 100 of the four-byte characters, so the cut falls between surrogate pairs.
    EXPECT_EQ(tag->trackTitle.size(), 200u);
    // The SMS text is cut at 160 characters, here of three bytes each, so its byte size is 480.
    EXPECT_EQ(tag->smsMessage.size(), 160u * 3);
    EXPECT_EQ(tag->fullSongUrl, link);
    // With all links whole this is 2 * 603 + 4 * 300 + 480 + 5 = 2891 bytes.
    EXPECT_LE(storedTagBytes(*tag), 4096u);
}

TEST(ReplyEncoderContract, NoMatchHasNoElement)
{
    EXPECT_EQ(ReplyEncoder::noMatch(), std::string(4, '\0'));
    // A zero length gives an empty pointer, so a caller must test the result before using it.
    EXPECT_FALSE(readBack(ReplyEncoder::noMatch()));
}

} // namespace
} // namespace harklet::server
