// Feeds arbitrary field values to the server's reply encoder and reads the
// body back with the client's parser: every field must arrive exactly as the
// encoder says it sends it, with no control character, no angle bracket and
// no value over its cap.
#include "core/TextConversion.h"
#include "id/ReplyParser.h"
#include "server/http/ReplyEncoder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, pass;
// as signed chars they would be negative and fail the test against 0x20.
bool clean(const std::string& value)
{
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Nine values separated by 0x1E bytes; missing ones stay empty.
    std::vector<std::string> values(9);
    // The input "a", 0x1E, "b" fills values 0 and 1; a ninth separator ends the loop, and what
    // follows it is ignored.
    size_t field = 0;
    for (size_t i = 0; i < size && field < values.size(); ++i) {
        if (data[i] == 0x1E)
            ++field;
        else
            values[field] += static_cast<char>(data[i]);
    }
    harklet::server::ReplyFields in;
    std::string* slots[9] = {&in.album,     &in.artist,     &in.trackTitle,   &in.albumArtUrl, &in.wallpaperUrl,
                             &in.ringerUrl, &in.smsMessage, &in.recommendUrl, &in.fullSongUrl};
    for (size_t i = 0; i < 9; ++i)
        *slots[i] = values[i];
    in.trackId = static_cast<uint32_t>(size);

    std::string body = harklet::server::ReplyEncoder::encode(in);
    // The expected values come from the encoder's own cleaning, not from `in`, because the encoder
    // may change what it is given.
    harklet::server::ReplyFields sent = harklet::server::ReplyEncoder::clean(in);
    check(body.size() >= 4 && body[0] == '\0');
    harklet::TagPointer tag = harklet::parseReplyText(body, 1);
    check(tag != nullptr);

    check(tag->album == harklet::toWide(sent.album));
    check(tag->artist == harklet::toWide(sent.artist));
    check(tag->trackTitle == harklet::toWide(sent.trackTitle));
    // These sizes count UTF-16 units, so the text caps are measured on the wide form, while links
    // are capped in bytes.
    check(tag->album.size() <= harklet::server::MAX_TEXT_UNITS);
    check(tag->artist.size() <= harklet::server::MAX_TEXT_UNITS);
    check(tag->trackTitle.size() <= harklet::server::MAX_TEXT_UNITS);
    check(harklet::toWide(tag->smsMessage).size() <= harklet::server::MAX_SMS_UNITS);
    const std::pair<const std::string*, const std::string*> links[] = {{&tag->albumArtUrl, &sent.albumArtUrl},
                                                                       {&tag->wallpaperUrl, &sent.wallpaperUrl},
                                                                       {&tag->ringerUrl, &sent.ringerUrl},
                                                                       {&tag->recommendUrl, &sent.recommendUrl},
                                                                       {&tag->fullSongUrl, &sent.fullSongUrl}};
    for (auto [got, expected] : links) {
        check(*got == *expected);
        // A link must be non-empty even if its input value was empty.
        check(!got->empty() && got->size() <= harklet::server::MAX_LINK_BYTES && clean(*got));
    }
    check(tag->smsMessage == sent.smsMessage && clean(tag->smsMessage));
    // The tag holds these three as wide text, so their characters are checked on the narrow
    // originals, which the comparisons above tie to the tag.
    for (const std::string* text : {&sent.album, &sent.artist, &sent.trackTitle})
        check(clean(*text));
    return 0;
}
