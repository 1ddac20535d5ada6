// Where a track's title, artist, album and cover come from: the file's own
// tags first, then album.json or song.ini beside it, then the file name; the
// embedded front cover before the picture files beside it.
#include "server/catalogue/TagReader.h"

#include "tests/server/support/ScratchFolder.h"

#include <gtest/gtest.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>

namespace harklet::server {
namespace {

using test::ScratchFolder;
using test::SoundFileTags;
using test::writeSoundFile;

// One second at the 8000 Hz the tests pass along; its content is irrelevant, since they check only
// tags and pictures.
const std::vector<float> SHORT_SOUND(8000, 0.1f);

const char* const ALBUM_JSON = R"({
  "title": "Aftermath",
  "author": "Album Author",
  "album_cover_filename": "albumcover.png",
  "tracks": [
    {"filename": "menu.opus", "title": "Menu Theme", "author": "Track Author", "bpm": 80},
    {"filename": "track2.ogg", "title": "Second \u00e9 Track", "base_volume": 100}
  ]
})";

// Builds the overlong title and its expected cut. After the one-byte "a", 499 two-byte characters
// make 999 bytes; one more would make 1001, over the limit of 1000, so the cut falls before it.
std::string repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The braces in the case table fill these fields by position, so their order matters. An empty
// expected field means that no source supplies it.
struct SidecarCase {
    const char* name;
    const char* file;    // the music file's name in its folder
    const char* sidecar; // "album.json", "song.ini" or "" for none
    std::string sidecarText;
    SoundFileTags ownTags; // written into the file (FLAC or WAV)
    TrackTags expected;
};

// Cases are listed by name, not as a dump of their bytes.
void PrintTo(const SidecarCase& c, std::ostream* out) { *out << c.name; }

class TagSources : public ::testing::TestWithParam<SidecarCase> {};

// Each case gets its own scratch folder, so a sidecar from one case cannot supply fields to
// another.
TEST_P(TagSources, FieldsComeFromTheFirstSourceThatHasThem)
{
    const SidecarCase& c = GetParam();
    ScratchFolder folder;
    std::string file = folder / (std::string("album/") + c.file);
    writeSoundFile(file, SHORT_SOUND, 8000, c.ownTags);
    // This tests the first character of the name, not the pointer: "" means that no sidecar is
    // written.
    if (*c.sidecar)
        folder.write(std::string("album/") + c.sidecar, c.sidecarText);
    TrackTags tags = TagReader::read(file);
    EXPECT_EQ(tags.title, c.expected.title);
    EXPECT_EQ(tags.artist, c.expected.artist);
    EXPECT_EQ(tags.album, c.expected.album);
}

// Sources are merged field by field: in OwnTagsBeatSidecar the title is the file's own while the
// artist comes from song.ini. A sidecar that cannot be parsed supplies nothing, so x_y.ogg becomes
// "x y". In SongIniLatin1 the name under [other] is ignored, [Song] matches in spite of its
// capital, carriage returns are dropped, and the lone byte E9, which is not valid UTF-8, is read
// as Latin-1 and returned as C3 A9.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagSources,
    ::testing::Values(
        SidecarCase{"OwnTags",
                    "a.flac",
                    "",
                    "",
                    {"  Own Title ", "Own Artist", "Own Album"},
                    {"Own Title", "Own Artist", "Own Album"}},
        SidecarCase{"WavInfoTags",
                    "a.wav",
                    "",
                    "",
                    {"Wav Title", "Wav Artist", "Wav Album"},
                    {"Wav Title", "Wav Artist", "Wav Album"}},
        SidecarCase{"OwnTagsBeatSidecar",
                    "menu.flac",
                    "song.ini",
                    "[song]\nname = Ini\nartist = Ini Artist\n",
                    {"Own Title", "", ""},
                    {"Own Title", "Ini Artist", ""}},
        SidecarCase{"AlbumJsonTrackEntry",
                    "menu.opus.wav",
                    "album.json",
                    ALBUM_JSON,
                    {},
                    {"menu.opus", "Album Author", "Aftermath"}},
        SidecarCase{"AlbumJsonByFileName",
                    "MENU.OPUS",
                    "album.json",
                    ALBUM_JSON,
                    {},
                    {"Menu Theme", "Track Author", "Aftermath"}},
        SidecarCase{"AlbumJsonArtistFromAlbum",
                    "track2.ogg",
                    "album.json",
                    ALBUM_JSON,
                    {},
                    {"Second \xC3\xA9 Track", "Album Author", "Aftermath"}},
        SidecarCase{"MalformedAlbumJson", "x_y.ogg", "album.json", "{\"title\": \"Cut", {}, {"x y", "", ""}},
        SidecarCase{
            "SongIniLatin1",
            "song.ogg",
            "song.ini",
            "; comment\n[other]\nname = Wrong\n[Song]\r\nname = Caf\xE9\r\nartist=Muldjord\r\nalbum = Ini Album\r\n",
            {},
            {"Caf\xC3\xA9", "Muldjord", "Ini Album"}},
        // Fields end at 1000 bytes, on a character boundary.
        SidecarCase{"OverlongFieldIsCut",
                    "long.ogg",
                    "song.ini",
                    "[song]\nname = a" + repeat("\xC3\xA9", 3000),
                    {},
                    {"a" + repeat("\xC3\xA9", 499), "", ""}},
        SidecarCase{"FileNameArtistAndTitle", "The Band - Some_Song.wav", "", "", {}, {"Some Song", "The Band", ""}},
        SidecarCase{"FileNameOnly", "track01.wav", "", "", {}, {"track01", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

std::string pictureBytes(char mark)
{
    // These bytes open a JPEG but no image follows; the mark alone tells one picture from another.
    // The candidates are compared as raw bytes, so they need not decode.
    std::string bytes("\xFF\xD8\xFF", 3);
    bytes.append(16, mark);
    return bytes;
}

TEST(CoverCandidates, EmbeddedFrontCoverFirstThenFilesInNameOrder)
{
    ScratchFolder folder;
    std::string file = folder / "album/a.flac";
    writeSoundFile(file, SHORT_SOUND, 8000);
    {
        // The inner scope closes this handle before coverCandidates opens the same file.
        TagLib::FLAC::File flac(file.c_str(), false);
        ASSERT_TRUE(flac.isValid());
        // The back cover is added first, so the front cover can lead the result only if its type
        // is looked at, not its place in the file.
        for (auto [type, mark] :
             {std::pair{TagLib::FLAC::Picture::BackCover, 'b'}, std::pair{TagLib::FLAC::Picture::FrontCover, 'f'}}) {
            auto* picture = new TagLib::FLAC::Picture;
            picture->setType(type);
            picture->setMimeType("image/jpeg");
            std::string bytes = pictureBytes(mark);
            picture->setData(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
            // The FLAC file takes ownership of the picture, so it must not be deleted here.
            flac.addPicture(picture);
        }
        ASSERT_TRUE(flac.save());
    }
    // The names mix letter case and are written in a different order from the expected one, so
    // neither exact spelling nor creation order can produce the result.
    folder.write("album/AlbumCover.PNG", "albumcover");
    folder.write("album/front.jpeg", "front");
    folder.write("album/Folder.jpg", "folder");
    folder.write("album/cover.png", "cover");
    folder.write("album/back.jpg", "not a cover name");
    folder.write("album/cover.txt", "not a picture");

    // Files beside the track follow a fixed preference, not the alphabet: albumcover comes last.
    // back.jpg drops out by its name and cover.txt by its extension.
    std::vector<std::string> expected = {pictureBytes('f'), pictureBytes('b'), "cover",
                                         "folder",          "front",           "albumcover"};
    EXPECT_EQ(TagReader::coverCandidates(file), expected);
}

TEST(CoverCandidates, NoneForAFileWithoutPicturesOrAMissingFile)
{
    ScratchFolder folder;
    std::string file = folder / "a.wav";
    writeSoundFile(file, SHORT_SOUND, 8000);
    EXPECT_TRUE(TagReader::coverCandidates(file).empty());
    // Here even the folder does not exist, and the answer must be an empty list, not an exception.
    EXPECT_TRUE(TagReader::coverCandidates(folder / "gone/b.mp3").empty());
}

} // namespace
} // namespace harklet::server
