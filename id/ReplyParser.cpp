/*
 * Cuts the known elements out of a server reply and fills a Tag with them. parseReplyText skips
 * the prefix, then walks a table that pairs an element's two tags with the Tag member taking its
 * value, so another element of either form needs only another row. parseReply supplies the tag
 * number and the program's log.
 */
#include "id/ReplyParser.h"

#include "core/Log.h"
#include "core/TextConversion.h"
#include "tags/TagStore.h"

#include <cstring>

namespace harklet {

namespace {

// Bytes of the prefix after its first zero byte.
constexpr size_t PREFIX_TAIL = 3;
constexpr std::string_view FULL_SONG_LINE = "**** GOT FULLSONG *********\r\n";

enum class Form { WIDE, NARROW };

// form tells which of the two member pointers to follow; the other one is null.
struct Element {
    std::string_view opening;
    std::string_view closing;
    Form form;
    std::u16string Tag::*wideField;
    std::string Tag::*narrowField;
};

// Looked up in this order.
const Element ELEMENTS[] = {
    {"<ALBUM>", "</ALBUM>", Form::WIDE, &Tag::album, nullptr},
    {"<ARTIST>", "</ARTIST>", Form::WIDE, &Tag::artist, nullptr},
    {"<TRACK_TITLE>", "</TRACK_TITLE>", Form::WIDE, &Tag::trackTitle, nullptr},
    {"<ALBUM_ART>", "</ALBUM_ART>", Form::NARROW, nullptr, &Tag::albumArtUrl},
    {"<WALLPAPER>", "</WALLPAPER>", Form::NARROW, nullptr, &Tag::wallpaperUrl},
    {"<RINGER>", "</RINGER>", Form::NARROW, nullptr, &Tag::ringerUrl},
    {"<SMS_MESSAGE>", "</SMS_MESSAGE>", Form::NARROW, nullptr, &Tag::smsMessage},
    {"<RECOMMEND>", "</RECOMMEND>", Form::NARROW, nullptr, &Tag::recommendUrl},
    {"<FULL_SONG>", "</FULL_SONG>", Form::NARROW, nullptr, &Tag::fullSongUrl},
};

} // namespace

TagPointer parseReplyText(std::string_view body, int32_t number, const ReplyLog& log)
{
    auto tag = std::make_shared<Tag>();
    tag->number = number;

    // With the zero at index 4, a body of 8 bytes passes (8 - 4 - 1 = 3) and leaves an empty text,
    // while 7 bytes give no tag.
    size_t prefixZero = body.find('\0');
    if (prefixZero == std::string_view::npos || body.size() - prefixZero - 1 < PREFIX_TAIL)
        return nullptr;
    std::string_view text = body.substr(prefixZero + 1 + PREFIX_TAIL);
    text = text.substr(0, text.find('\0'));

    bool foundAny = false;
    for (const Element& element : ELEMENTS) {
        // Both tags are searched from the start of the element text, so a
        // closing tag before the opening one leaves nothing between them:
        // that element counts as absent.
        size_t opening = text.find(element.opening);
        size_t closing = opening == std::string_view::npos ? opening : text.find(element.closing);
        // In "<ARTIST>Moon</ARTIST>" opening is 0, valueStart 8 and closing 12, so the value has 4
        // bytes. Without an opening tag this sum wraps round, but closing is then npos and the sum
        // goes unused.
        size_t valueStart = opening + element.opening.size();
        bool present = closing != std::string_view::npos && closing >= valueStart;
        std::string_view value;
        if (present) {
            if (element.narrowField == &Tag::fullSongUrl && log)
                log(FULL_SONG_LINE);
            value = text.substr(valueStart, closing - valueStart);
            // An empty value between its two tags counts as found as well.
            foundAny = true;
        }
        if (element.form == Form::WIDE)
            (*tag).*element.wideField = toWide(value);
        else
            (*tag).*element.narrowField = std::string(value);
    }
    if (!foundAny)
        return nullptr;
    return tag;
}

TagPointer parseReply(std::string_view body)
{
    return parseReplyText(body, TagStore::nextTagNumber(), [](std::string_view line) { writeLog(line); });
}

} // namespace harklet
