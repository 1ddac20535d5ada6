// The identification reply as the client reads it: a 4-byte big-endian length
// (its first byte always zero), then <ELEMENT>value</ELEMENT> text. The client
// finds each closing tag from the start of the text and takes the bytes
// between as they stand, so values are cleaned here: no control characters or
// zero bytes, no < or >, valid UTF-8, and lengths that fit the 4096 bytes the
// client reads back from a stored tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harklet::server {

// Caps, in UTF-16 units for the texts the client holds as wide strings, in
// bytes for the links.
constexpr size_t MAX_TEXT_UNITS = 200;
constexpr size_t MAX_SMS_UNITS = 160;
constexpr size_t MAX_LINK_BYTES = 300;

// The value that hides a link on the client (and skips the album-art download).
inline constexpr std::string_view NO_LINK = "null";

struct ReplyFields {
    std::string album;
    std::string artist;
    std::string trackTitle;
    std::string albumArtUrl;
    std::string wallpaperUrl;
    std::string ringerUrl;
    std::string smsMessage;
    std::string recommendUrl;
    std::string fullSongUrl;
    // Ours, ignored by the client, for tools that check answers.
    std::optional<uint32_t> trackId;
    std::optional<uint32_t> score;
    std::optional<int64_t> offsetMs;
};

class ReplyEncoder {
public:
    // The body for a match; the fields are cleaned first (see clean()).
    static std::string encode(const ReplyFields& fields);
    // The body for no match: the prefix and no element.
    static std::string noMatch();

    // The values exactly as encode() sends them.
    static ReplyFields clean(const ReplyFields& fields);
    // A display text: valid UTF-8, no control characters, < and > as the
    // single angle quotes, blanks trimmed, at most maxUnits UTF-16 units.
    static std::string cleanText(std::string_view text, size_t maxUnits);
    // A link: control characters and blanks removed, < > " and non-ASCII bytes
    // percent-encoded; "null" when empty or longer than MAX_LINK_BYTES (a cut
    // address would lead nowhere).
    static std::string cleanLink(std::string_view link);
    // The text shared by SMS: the words about the song, a blank and the
    // address of its page, in one message (MAX_SMS_UNITS). The address is
    // never cut; the words give way, ending in "..." (U+2026) when shortened.
    // An address that cannot be sent whole is left out.
    static std::string smsText(std::string_view words, std::string_view address);
};

} // namespace harklet::server
