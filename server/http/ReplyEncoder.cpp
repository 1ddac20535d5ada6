// Writing the reply body. Elements go in the order the client looks them up;
// our own elements come last.
#include "server/http/ReplyEncoder.h"

#include "server/text/Utf8.h"

#include <cstdint>

namespace harklet::server {

namespace {

// Writes the value unescaped: it must have been through clean() already, or be a plain number.
void element(std::string& out, const char* name, std::string_view value)
{
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += '>';
}

// The length counts the bytes of the element text, without these four. For 300 (0x12C) the bytes
// are 0, 0, 1, 0x2C.
std::string prefix(size_t length)
{
    // The caps keep the element text far below 16 MiB, so the first byte is 0.
    std::string out(4, '\0');
    out[1] = static_cast<char>((length >> 16) & 0xFF);
    out[2] = static_cast<char>((length >> 8) & 0xFF);
    out[3] = static_cast<char>(length & 0xFF);
    return out;
}

} // namespace

std::string ReplyEncoder::cleanText(std::string_view text, size_t maxUnits)
{
    // The encoding is put right first, because the loop below recognises characters by their UTF-8
    // bytes.
    std::string valid = toValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        auto c = static_cast<uint8_t>(valid[i]);
        if (c < 0x20 || c == 0x7F) {
            out += ' '; // a line end or tab between words stays a word break
            continue;
        }
        // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < valid.size() && static_cast<uint8_t>(valid[i + 1]) < 0xA0) {
            // Steps over the second byte of the pair; the loop's own increment then moves on.
            // Unlike a tab or line end, a C1 control leaves no blank behind.
            ++i;
            continue;
        }
        // The client finds tags by scanning the text, so an angle bracket left in a title could be
        // read as one.
        if (c == '<')
            out += "\xE2\x80\xB9"; // U+2039
        else if (c == '>')
            out += "\xE2\x80\xBA"; // U+203A
        else
            out += static_cast<char>(c);
    }
    // Trimming comes before the cut, so leading blanks use up none of maxUnits.
    return truncateUtf16Units(trimmed(out), maxUnits);
}

std::string ReplyEncoder::cleanLink(std::string_view link)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : link) {
        auto c = static_cast<uint8_t>(ch);
        if (c <= 0x20 || c == 0x7F)
            continue;
        // A percent sign is not in this list, so an address that is already encoded is not encoded
        // twice. Each byte is written on its own: the two bytes C3 A9 become %C3%A9.
        if (c == '<' || c == '>' || c == '"' || c >= 0x80) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    // The limit applies to the encoded form, where each encoded byte counts as three. Exactly
    // MAX_LINK_BYTES is still accepted.
    if (out.empty() || out.size() > MAX_LINK_BYTES)
        return std::string(NO_LINK);
    return out;
}

std::string ReplyEncoder::smsText(std::string_view words, std::string_view address)
{
    std::string link = cleanLink(address);
    // A cleaned link is ASCII: one UTF-16 unit a byte. One more for the blank.
    if (link == NO_LINK || link.size() + 1 >= MAX_SMS_UNITS)
        return cleanText(words, MAX_SMS_UNITS);
    // At least 1, by the test above. A link of 40 bytes leaves 160 - 40 - 1 = 119 units for the
    // words.
    size_t room = MAX_SMS_UNITS - link.size() - 1;
    // The cap of 360 units is well above any possible room, so words that are too long still
    // differ from their fitted form below.
    std::string whole = cleanText(words, MAX_TEXT_UNITS + MAX_SMS_UNITS);
    std::string fitted = truncateUtf16Units(whole, room);
    // The ellipsis takes one unit, hence room - 1: with a room of 119, at most 118 units of words
    // stay. Trimming again removes a blank left at the cut.
    if (fitted != whole)
        fitted = trimmed(truncateUtf16Units(whole, room - 1)) + "\xE2\x80\xA6";
    return fitted.empty() ? link : fitted + " " + link;
}

ReplyFields ReplyEncoder::clean(const ReplyFields& f)
{
    // Starts from a copy, so the optional numbers pass through unchanged.
    ReplyFields c = f;
    c.album = cleanText(f.album, MAX_TEXT_UNITS);
    c.artist = cleanText(f.artist, MAX_TEXT_UNITS);
    c.trackTitle = cleanText(f.trackTitle, MAX_TEXT_UNITS);
    c.smsMessage = cleanText(f.smsMessage, MAX_SMS_UNITS);
    c.albumArtUrl = cleanLink(f.albumArtUrl);
    c.wallpaperUrl = cleanLink(f.wallpaperUrl);
    c.ringerUrl = cleanLink(f.ringerUrl);
    c.recommendUrl = cleanLink(f.recommendUrl);
    c.fullSongUrl = cleanLink(f.fullSongUrl);
    return c;
}

std::string ReplyEncoder::encode(const ReplyFields& fields)
{
    ReplyFields f = clean(fields);
    std::string text;
    element(text, "ALBUM", f.album);
    element(text, "ARTIST", f.artist);
    element(text, "TRACK_TITLE", f.trackTitle);
    element(text, "ALBUM_ART", f.albumArtUrl);
    element(text, "WALLPAPER", f.wallpaperUrl);
    element(text, "RINGER", f.ringerUrl);
    element(text, "SMS_MESSAGE", f.smsMessage);
    element(text, "RECOMMEND", f.recommendUrl);
    element(text, "FULL_SONG", f.fullSongUrl);
    // Tests whether a value is present, not whether it is non-zero: an id, score or offset of 0 is
    // still sent.
    if (f.trackId)
        element(text, "TRACK_ID", std::to_string(*f.trackId));
    if (f.score)
        element(text, "SCORE", std::to_string(*f.score));
    if (f.offsetMs)
        element(text, "OFFSET_MS", std::to_string(*f.offsetMs));
    return prefix(text.size()) + text;
}

std::string ReplyEncoder::noMatch() { return prefix(0); }

} // namespace harklet::server
