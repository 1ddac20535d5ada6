// Tags through TagLib, with the sidecar files some game soundtracks ship
// instead: album.json (an album with a track list) and song.ini (one song per
// folder). Sidecars are small; anything large or malformed is ignored.
#include "server/catalogue/TagReader.h"

#include "server/catalogue/JsonValue.h"
#include "server/text/Utf8.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tag.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace harklet::server {

namespace {

// Gathers a track's title, artist and album, and the pictures that may become its cover. read()
// asks TagLib first, then album.json, song.ini and the file name; fillMissing() lets a later
// source fill only the fields still empty, so the order of these calls is the order of preference.
// Text from a source passes through clean() on its way in. coverCandidates() works apart from
// that: it splits embedded pictures into front covers and others, then adds picture files from the
// folder. The functions share no state between calls.
constexpr std::uintmax_t MAX_SIDECAR_BYTES = 1 << 20;
// 32 MiB, where a sidecar gets 1 MiB. A larger picture comes back from readSmallFile() as empty
// bytes and so drops out of the candidates.
constexpr std::uintmax_t MAX_COVER_FILE_BYTES = 32 << 20;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which the
// bytes of a UTF-8 name can be where char is signed.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string readSmallFile(const fs::path& path, std::uintmax_t limit)
{
    // With an error_code a missing file gives an empty result instead of an exception, so callers
    // need not test for a sidecar first.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > limit)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tag or sidecar field: valid UTF-8, trimmed, and no longer than any
// title is (a 15 MB title tag would be on every page that names the track).
constexpr size_t MAX_FIELD_BYTES = 1000;

std::string clean(std::string_view text)
{
    // The first cut, at 4000 bytes, keeps a huge tag from being checked in full; it may split a
    // character, so it comes before toValidUtf8(). Trimming comes last because the second cut can
    // leave a blank at the end. Ten blanks and 2000 ASCII letters are cut to 1000 bytes and
    // trimmed to 990 letters.
    return trimmed(truncateBytes(toValidUtf8(text.substr(0, 4 * MAX_FIELD_BYTES)), MAX_FIELD_BYTES));
}

// Each field is judged alone: tags with a title but no artist keep their title and take the artist
// from `more`.
void fillMissing(TrackTags& tags, const TrackTags& more)
{
    if (tags.title.empty())
        tags.title = more.title;
    if (tags.artist.empty())
        tags.artist = more.artist;
    if (tags.album.empty())
        tags.album = more.album;
}

TrackTags fromTag(const TagLib::Tag* tag)
{
    TrackTags tags;
    if (!tag)
        return tags;
    // The argument true asks TagLib for UTF-8; without it the string would come back as Latin-1.
    tags.title = clean(tag->title().to8Bit(true));
    tags.artist = clean(tag->artist().to8Bit(true));
    tags.album = clean(tag->album().to8Bit(true));
    return tags;
}

TrackTags fromTagLib(const std::string& path)
{
    if (lower(fs::path(path).extension().string()) == ".wav") {
        // A WAV's tags are an ID3v2 chunk or, more often, a RIFF INFO list.
        TagLib::RIFF::WAV::File file(path.c_str(), false);
        if (!file.isValid())
            return {};
        // Both tags belong to `file`, so fromTag() must copy their text before it closes. The
        // ID3v2 fields win, and the INFO list fills only the gaps.
        TrackTags tags = fromTag(file.ID3v2Tag());
        fillMissing(tags, fromTag(file.InfoTag()));
        return tags;
    }
    TagLib::FileRef file(path.c_str(), false);
    return file.isNull() ? TrackTags{} : fromTag(file.tag());
}

} // namespace

// album.json: { "title": ALBUM, "author": ARTIST, "tracks": [ { "filename":
// NAME, "title": TITLE, "author": ARTIST }, ... ] }, with the common synonyms.
TrackTags TagReader::parseAlbumJson(std::string_view text, const std::string& fileName)
{
    TrackTags tags;
    auto doc = JsonValue::parse(text);
    if (!doc || doc->kind() != JsonValue::Kind::OBJECT)
        return tags;
    // These album fields are also the answer when no track entry matches. The title then stays
    // empty, which lets read() take it from song.ini or the file name.
    tags.album = clean(doc->firstText({"title", "album", "name"}));
    tags.artist = clean(doc->firstText({"author", "artist", "artists", "composer"}));
    const JsonValue* tracks = doc->member("tracks");
    if (!tracks)
        return tags;
    std::string name = lower(fs::path(fileName).filename().string());
    for (const JsonValue& entry : tracks->elements()) {
        std::string named = entry.firstText({"filename", "file", "path"});
        // Both sides are reduced to a lower-case last path component, so an entry
        // "Disc1/Theme.OGG" matches the file "theme.ogg". The first match wins.
        if (named.empty() || lower(fs::path(named).filename().string()) != name)
            continue;
        TrackTags own;
        own.title = clean(entry.firstText({"title", "name"}));
        own.artist = clean(entry.firstText({"author", "artist", "artists", "composer"}));
        own.album = tags.album;
        // An entry without an artist of its own gets the album's.
        fillMissing(own, tags);
        return own;
    }
    return tags;
}

// song.ini: an INI file whose [song] section has name, artist and album.
TrackTags TagReader::parseSongIni(std::string_view text)
{
    TrackTags tags;
    // Keys ahead of the first section header are ignored, since this starts out false.
    bool inSong = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline ends at the text's end; pos then becomes size + 1, which
        // stops the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[') {
            inSong = lower(line) == "[song]";
            continue;
        }
        // Only the first '=' separates, so "name = A = B" gives the title "A = B".
        size_t eq = line.find('=');
        if (!inSong || eq == std::string::npos)
            continue;
        std::string key = lower(trimmed(std::string_view(line).substr(0, eq)));
        std::string value = clean(std::string_view(line).substr(eq + 1));
        if (key == "name" || key == "title")
            tags.title = value;
        else if (key == "artist")
            tags.artist = value;
        else if (key == "album")
            tags.album = value;
    }
    return tags;
}

// "Artist - Title.ext" gives both; otherwise the name is the title.
TrackTags TagReader::parseFileName(const std::string& fileName)
{
    const fs::path file = fs::path(fileName).filename();
    TrackTags tags;
    std::string stem = file.stem().string();
    // This must come before the search for the dash: "Some_Band_-_Blue_Sky.ogg" becomes "Some Band
    // - Blue Sky" and splits into artist "Some Band" and title "Blue Sky".
    std::replace(stem.begin(), stem.end(), '_', ' ');
    size_t dash = stem.find(" - ");
    // Text is needed on both sides of the first " - ". A stem like " - Intro" has none before it
    // and becomes a title as a whole.
    if (dash != std::string::npos && dash > 0 && dash + 3 < stem.size()) {
        tags.artist = clean(stem.substr(0, dash));
        tags.title = clean(stem.substr(dash + 3));
    } else {
        tags.title = clean(stem);
    }
    // A stem of underscores only is blank by now, so "___.mp3" takes its full, unreplaced name as
    // the title.
    if (tags.title.empty())
        tags.title = clean(file.filename().string());
    if (tags.title.empty()) // a name of blanks only
        tags.title = "untitled";
    return tags;
}

namespace {

void addPicture(std::vector<std::string>& out, const TagLib::ByteVector& data)
{
    // The bytes are copied because the TagLib file that owns them closes before the candidates are
    // used.
    if (!data.isEmpty())
        out.emplace_back(data.data(), data.size());
}

void id3Pictures(TagLib::ID3v2::Tag* tag, std::vector<std::string>& front, std::vector<std::string>& other)
{
    if (!tag)
        return;
    for (TagLib::ID3v2::Frame* frame : tag->frameListMap()["APIC"]) {
        // A frame filed under APIC need not be of the picture class; the cast gives null for any
        // other and it is skipped.
        auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (!picture)
            continue;
        addPicture(picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover ? front : other,
                   picture->picture());
    }
}

void flacPictures(const TagLib::List<TagLib::FLAC::Picture*>& list, std::vector<std::string>& front,
                  std::vector<std::string>& other)
{
    for (TagLib::FLAC::Picture* picture : list)
        addPicture(picture->type() == TagLib::FLAC::Picture::FrontCover ? front : other, picture->data());
}

void xiphPictures(TagLib::Ogg::XiphComment* comment, std::vector<std::string>& front, std::vector<std::string>& other)
{
    if (comment)
        flacPictures(comment->pictureList(), front, other);
}

void embeddedPictures(const std::string& path, std::vector<std::string>& out)
{
    std::vector<std::string> front, other;
    // The extension alone picks the TagLib class; a file with any other extension yields no
    // embedded pictures.
    std::string extension = lower(fs::path(path).extension().string());
    if (extension == ".mp3") {
        TagLib::MPEG::File file(path.c_str(), false);
        if (file.isValid())
            id3Pictures(file.ID3v2Tag(), front, other);
    } else if (extension == ".flac") {
        TagLib::FLAC::File file(path.c_str(), false);
        if (file.isValid()) {
            flacPictures(file.pictureList(), front, other);
            // A FLAC file can carry an ID3v2 tag besides its own picture blocks, so both are read,
            // the blocks first.
            id3Pictures(file.ID3v2Tag(), front, other);
        }
    } else if (extension == ".ogg" || extension == ".oga") {
        TagLib::Ogg::Vorbis::File file(path.c_str(), false);
        if (file.isValid())
            xiphPictures(file.tag(), front, other);
    } else if (extension == ".opus") {
        TagLib::Ogg::Opus::File file(path.c_str(), false);
        if (file.isValid())
            xiphPictures(file.tag(), front, other);
    } else if (extension == ".wav") {
        TagLib::RIFF::WAV::File file(path.c_str(), false);
        if (file.isValid())
            id3Pictures(file.ID3v2Tag(), front, other);
    }
    // Front covers go ahead of all other pictures, wherever they stood in the file. Moving avoids
    // copying whole images.
    std::move(front.begin(), front.end(), std::back_inserter(out));
    std::move(other.begin(), other.end(), std::back_inserter(out));
}

} // namespace

TrackTags TagReader::read(const std::string& path)
{
    fs::path file(path);
    TrackTags tags = fromTagLib(path);
    const std::string name = file.filename().string();
    // The sources run from most to least preferred. parseFileName() has to stay last: its title is
    // never empty, so after it no other title could get in.
    fillMissing(tags, parseAlbumJson(readSmallFile(file.parent_path() / "album.json", MAX_SIDECAR_BYTES), name));
    fillMissing(tags, parseSongIni(readSmallFile(file.parent_path() / "song.ini", MAX_SIDECAR_BYTES)));
    fillMissing(tags, parseFileName(name));
    return tags;
}

std::vector<std::string> TagReader::coverCandidates(const std::string& path)
{
    std::vector<std::string> out;
    embeddedPictures(path, out);

    static const std::array<const char*, 4> STEMS = {"cover", "folder", "front", "albumcover"};
    static const std::array<const char*, 3> EXTENSIONS = {".jpg", ".jpeg", ".png"};
    // One list for each stem, in the order of STEMS, so that any cover.* precedes any folder.*
    // however the directory happens to list them.
    std::vector<fs::path> found[STEMS.size()];
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(path).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        std::string stem = lower(it->path().stem().string());
        std::string extension = lower(it->path().extension().string());
        if (std::find(EXTENSIONS.begin(), EXTENSIONS.end(), extension) == EXTENSIONS.end())
            continue;
        for (size_t i = 0; i < STEMS.size(); ++i)
            if (stem == STEMS[i])
                found[i].push_back(it->path());
    }
    // Within one stem the paths sort by name: cover.jpeg, then cover.jpg, then cover.png.
    for (auto& paths : found) {
        std::sort(paths.begin(), paths.end()); // the same choice on every run
        for (const fs::path& p : paths) {
            std::string bytes = readSmallFile(p, MAX_COVER_FILE_BYTES);
            if (!bytes.empty())
                out.push_back(std::move(bytes));
        }
    }
    return out;
}

} // namespace harklet::server
