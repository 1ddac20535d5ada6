// The reply parser on bodies built byte by byte: the prefix, the element
// lookup, the values as they stand, and damaged bodies.
#include "id/ReplyParser.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace harklet {
namespace {

using namespace std::string_literals;

// A body whose prefix is one zero byte and three more bytes.
std::string reply(const std::string& elements) { return "\0\x01\x02\x03"s + elements; }

// Collects log text for comparison. The callback from log() holds a pointer to this object, so the
// object must stay in place and outlive it; lines are joined as they come, with nothing added
// between them.
struct Logged {
    std::string lines;
    ReplyLog log()
    {
        return [this](std::string_view line) { lines += line; };
    }
};

TEST(ReplyParserTest, TakesEachValueAsItStands)
{
    struct Case {
        const char* what;
        std::string body;
        std::u16string album, artist;
        std::string ringer, fullSong;
    };
    // Elements start 3 bytes behind the first zero byte: in "AB\0xyz" the whole six bytes are
    // prefix, and in "\0<AR<ARTIST>" the first "<AR" is skipped. An element that is found but
    // empty still makes a tag. In the last case the first </ALBUM> stands before <ALBUM>, so the
    // album stays empty although a proper closing tag follows.
    const Case cases[] = {
        {"one artist", reply("<ARTIST>Some Band</ARTIST>"), u"", u"Some Band", "", ""},
        {"prefix of two bytes", "AB\0xyz"s + "<ARTIST>x</ARTIST>", u"", u"x", "", ""},
        {"an element right behind the 3 bytes", "\0<AR<ARTIST>x</ARTIST>"s, u"", u"x", "", ""},
        {"empty album", reply("<ALBUM></ALBUM>"), u"", u"", "", ""},
        {"the first of two", reply("<ALBUM>one</ALBUM><ALBUM>two</ALBUM>"), u"one", u"", "", ""},
        {"null stays null", reply("<RINGER>null</RINGER>"), u"", u"", "null", ""},
        {"blanks and line ends kept", reply("<ARTIST> a\r\n</ARTIST>"), u"", u" a\r\n", "", ""},
        {"text around ignored, any order",
         reply("junk<FULL_SONG>http://f</FULL_SONG>x<ALBUM>A</ALBUM><RINGER>http://r?a=1&b=2</RINGER>"), u"A", u"",
         "http://r?a=1&b=2", "http://f"},
        {"no nesting check", reply("<ARTIST><ALBUM>x</ALBUM></ARTIST>"), u"x", u"<ALBUM>x</ALBUM>", "", ""},
        {"narrow bytes unconverted, wide from UTF-8", reply("<ARTIST>Bj\xc3\xb6rk</ARTIST><RINGER>\xe9</RINGER>"), u"",
         u"Bj\u00f6rk", "\xe9", ""},
        {"closing tag searched from the start", reply("</ALBUM><ARTIST>x</ARTIST><ALBUM>late</ALBUM>"), u"", u"x", "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The number is given by the caller and comes back unchanged in the tag.
        TagPointer tag = parseReplyText(c.body, 5);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->number, 5);
        EXPECT_EQ(tag->album, c.album);
        EXPECT_EQ(tag->artist, c.artist);
        EXPECT_EQ(tag->ringerUrl, c.ringer);
        EXPECT_EQ(tag->fullSongUrl, c.fullSong);
        // Parsing yields at most the address of the picture; the picture itself stays unset.
        EXPECT_EQ(tag->albumArt, nullptr);
        EXPECT_EQ(tag->albumArtSize, 0);
    }
}

TEST(ReplyParserTest, FillsEveryField)
{
    // The nine values all differ, so a value stored in the wrong field would be noticed.
    TagPointer tag = parseReplyText(reply("<ALBUM>al</ALBUM><ARTIST>ar</ARTIST><TRACK_TITLE>tt</TRACK_TITLE>"
                                          "<ALBUM_ART>aa</ALBUM_ART><WALLPAPER>wp</WALLPAPER><RINGER>ri</RINGER>"
                                          "<SMS_MESSAGE>sm</SMS_MESSAGE><RECOMMEND>re</RECOMMEND>"
                                          "<FULL_SONG>fs</FULL_SONG>"),
                                    1);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->album, u"al");
    EXPECT_EQ(tag->artist, u"ar");
    EXPECT_EQ(tag->trackTitle, u"tt");
    EXPECT_EQ(tag->albumArtUrl, "aa");
    EXPECT_EQ(tag->wallpaperUrl, "wp");
    EXPECT_EQ(tag->ringerUrl, "ri");
    EXPECT_EQ(tag->smsMessage, "sm");
    EXPECT_EQ(tag->recommendUrl, "re");
    EXPECT_EQ(tag->fullSongUrl, "fs");
}

TEST(ReplyParserTest, NoElementGivesNone)
{
    // Without one complete element in the searched part the result is null, not an empty tag. In
    // "\0ab<ARTIST>" the three skipped bytes are "a", "b" and "<", so no opening tag is left. A
    // second zero byte ends the search. The s suffix matters: a plain literal would be cut at its
    // first zero byte when made into a string.
    const std::pair<const char*, std::string> cases[] = {
        {"nothing", reply("")},
        {"opening tag only", reply("<RINGER>http://r")},
        {"lower case", reply("<artist>x</artist>")},
        {"closing before opening", reply("</ARTIST>x<ARTIST>")},
        {"element behind a zero byte", reply("text\0<ARTIST>x</ARTIST>"s)},
        {"no zero byte at all", "<ARTIST>x</ARTIST>"},
        {"no zero byte, an element after byte 3", "abcd<ARTIST>x</ARTIST>"},
        {"an element opening within the 3 bytes behind the zero", "\0ab<ARTIST>x</ARTIST>"s},
        {"prefix cut short", "\0\x01\x02"s},
        {"prefix cut short before a tag", "<ARTIST>x</ARTIST>\0ab"s},
        {"empty body", ""},
        {"element inside the prefix", "<ARTIST>x</ARTIST>\0abc"s},
    };
    for (const auto& [what, body] : cases)
        EXPECT_EQ(parseReplyText(body, 0), nullptr) << what;
}

TEST(ReplyParserTest, ReadsNoByteBehindTheBody)
{
    // The bytes of interest end the buffer, so a read past it is an error
    // under the address sanitizer and a wrong value otherwise.
    std::string storage = reply("<ARTIST>x</ARTIST>") + "<ALBUM>y</ALB";
    // The view leaves out the last two characters of the storage, so the body ends in "</A". The
    // album is therefore unclosed and stays empty, while the complete artist in front of it still
    // makes a tag.
    std::string_view body(storage.data(), storage.size() - 2);
    TagPointer tag = parseReplyText(body, 0);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->album, u"");
}

TEST(ReplyParserTest, LogsTheFullSongOnce)
{
    Logged with;
    // The second element is ignored, as only the first of a kind counts, so the line must appear a
    // single time.
    parseReplyText(reply("<FULL_SONG>http://f</FULL_SONG><FULL_SONG>x</FULL_SONG>"), 0, with.log());
    EXPECT_EQ(with.lines, "**** GOT FULLSONG *********\r\n");
    Logged without;
    // The artist is enough for a tag, but the full song has no closing tag, so nothing may be
    // logged.
    parseReplyText(reply("<ARTIST>a</ARTIST><FULL_SONG>x"), 0, without.log());
    EXPECT_EQ(without.lines, "");
}

TEST(ReplyParserTest, EveryReplyTakesATagNumber)
{
    // Unlike parseReplyText(), parseReply() takes no number or log from its caller, so it needs a
    // program with a data folder and a log.
    test::TestApp testApp;
    testApp.markLog();
    // No tag results, yet the reply has used up number 0, which is why the next one gets 1.
    EXPECT_EQ(parseReply(reply("nothing here")), nullptr);
    TagPointer tag = parseReply(reply("<FULL_SONG>f</FULL_SONG>"));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->number, 1) << "the reply without a song used number 0";
    EXPECT_EQ(testApp.newLog(), "**** GOT FULLSONG *********\r\n");
    std::ifstream in(testApp.dataFolder() / "data" / "nexttag.num", std::ios::binary);
    std::string counter((std::istreambuf_iterator<char>(in)), {});
    // After numbers 0 and 1 the file holds the next free one, 2, as four bytes with the lowest
    // first.
    EXPECT_EQ(counter, "\x02\0\0\0"s);
}

} // namespace
} // namespace harklet
