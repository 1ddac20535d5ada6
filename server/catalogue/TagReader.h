// What a music file says about itself: title, artist and album from its tags
// (TagLib), else from an album.json or song.ini beside it, else the title from
// the file name; and the pictures that may serve as its cover.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harklet::server {

struct TrackTags {
    std::string title;
    std::string artist;
    std::string album;
};

class TagReader {
public:
    // Every field is valid UTF-8 with surrounding blanks removed; the title is
    // never empty.
    static TrackTags read(const std::string& path);

    // The sources read() falls back on, from their text: album.json's entry
    // for the file named `fileName` (else the album's own fields), song.ini's
    // [song] section, and the file name itself. Fields as read() gives them;
    // only parseFileName's title is never empty.
    static TrackTags parseAlbumJson(std::string_view text, const std::string& fileName);
    static TrackTags parseSongIni(std::string_view text);
    static TrackTags parseFileName(const std::string& fileName);

    // Picture file bytes in the order they should be tried: the embedded front
    // cover, other embedded pictures, then cover.*, folder.*, front.* and
    // albumcover.* beside the file (JPEG or PNG, any case).
    static std::vector<std::string> coverCandidates(const std::string& path);
};

} // namespace harklet::server
