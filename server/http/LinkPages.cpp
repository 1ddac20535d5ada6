// Plain HTML5 pages, sized for a 240-pixel-wide phone screen; all addresses
// in them are relative to the server and carry only numeric ids.
#include "server/http/LinkPages.h"

namespace harklet::server {

namespace {

// A tag may hold megabytes; a page shows at most this many bytes of each text.
constexpr size_t MAX_TEXT_BYTES = 300;

// The text cut to MAX_TEXT_BYTES at a character boundary, escaped.
std::string shown(std::string_view text)
{
    // The size is in bytes, not characters. A text of exactly 300 bytes passes whole and gets no
    // ellipsis.
    if (text.size() <= MAX_TEXT_BYTES)
        return LinkPages::escapeHtml(text);
    // The text is longer than the limit here, so text[end] exists: it is the first byte that would
    // be dropped.
    size_t end = MAX_TEXT_BYTES;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut in front of it would split
    // one. With a three-byte character at 299 to 301, text[300] is a continuation byte, end steps
    // back to 299, and 299 bytes are kept.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    // The cut comes before the escaping, so it can't fall inside an entity; the escaped text may
    // therefore exceed 300 bytes. The ellipsis is added afterwards, or its own ampersand would be
    // escaped.
    return LinkPages::escapeHtml(text.substr(0, end)) + "&hellip;";
}

// `title` is HTML already.
std::string head(const std::string& title)
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           title +
           "</title><style>body{font-family:sans-serif;margin:8px;max-width:40em}"
           "img{float:left;margin:0 8px 8px 0}audio{width:100%;clear:both;display:block}"
           "li{margin:4px 0}</style></head><body>\n";
}

const char* const TAIL = "</body></html>\n";

// Returns HTML that is already escaped, so callers insert it as it stands. The middle dot appears
// only between two non-empty parts, and the result is empty when both are.
std::string byline(const Track& t)
{
    std::string line = shown(t.info.artist);
    if (!t.info.album.empty())
        line += (line.empty() ? "" : " &middot; ") + shown(t.info.album);
    return line;
}

} // namespace

// One pass over the bytes, so the ampersand of an entity just written is not escaped again. Bytes
// of multi-byte UTF-8 characters match none of the cases and pass unchanged. Both quote marks are
// covered, so the result also fits inside a quoted attribute.
std::string LinkPages::escapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string LinkPages::fullSong(const Track& t)
{
    std::string id = std::to_string(t.id);
    std::string page = head(shown(t.info.title));
    if (!t.info.coverJpeg.empty())
        page += "<img src=\"/art/" + id + ".jpg\" width=\"88\" height=\"88\" alt=\"\">";
    page += "<h1>" + shown(t.info.title) + "</h1>\n<p>" + byline(t) + "</p>\n";
    page += "<audio controls autoplay preload=\"auto\" src=\"/audio/" + id + "\"></audio>\n";
    page += "<p><a href=\"/recommend/" + id + "\">More like this</a></p>\n";
    return page + TAIL;
}

std::string LinkPages::recommend(const Track& t, const std::vector<Track>& related)
{
    std::string page = head("More like " + shown(t.info.title));
    page += "<h1>More like " + shown(t.info.title) + "</h1>\n";
    // Returns early, so that the page never holds a list without items.
    if (related.empty()) {
        page += "<p>No other tracks by this artist or on this album yet.</p>\n";
        return page + TAIL;
    }
    page += "<ul>\n";
    for (const Track& r : related) {
        page += "<li><a href=\"/song/" + std::to_string(r.id) + "\">" + shown(r.info.title) + "</a>";
        std::string line = byline(r);
        if (!line.empty())
            page += " &ndash; " + line;
        page += "</li>\n";
    }
    page += "</ul>\n";
    return page + TAIL;
}

std::string LinkPages::notFound()
{
    return head("Not found") + "<h1>Not found</h1>\n<p>There is no such track here.</p>\n" + TAIL;
}

} // namespace harklet::server
