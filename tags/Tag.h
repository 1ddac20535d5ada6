// One identified song: its number, its texts and, while it is being saved, the
// downloaded album art. Its files in the data folder are written by save() and
// read back by load(); the folder-wide operations are in TagStore.
//
// Ownership: a Tag is always held by std::shared_ptr<Tag> (TagPointer). Every
// holder keeps its own pointer: the identification from the parse until the
// sending screen hands the tag on, the result screen while it shows it, the
// history list for each listed file, the SMS screen while it shares it. A
// screen's setTag takes a TagPointer and drops the one it held before; the tag
// is destroyed, once, when its last holder lets go, so a list that reloads
// never pulls a tag from under a screen still showing it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace harklet {

class Tag {
public:
    Tag() = default;
    ~Tag() { release(); }

    // Empties every text; calling it again changes nothing.
    void release();
    // Writes N.dat (and N.jpg when albumArt is present), then trims the store to
    // TAG_LIMIT tags. A file that cannot be written leaves the old one in place.
    void save();
    // Fills the tag from a bare file name of the data folder ("12.dat"). False
    // when the file cannot be read, is no regular file, is larger than
    // TAG_FILE_SIZE_LIMIT or its eight texts do not all end within it; the tag
    // then keeps its texts (number is set either way).
    bool load(std::u16string_view fileName);
    // The part of load() that reads the file's bytes: the eight texts back to
    // back. False, with the tag unchanged, when they do not all end within the bytes.
    bool readFileBytes(std::span<const uint8_t> bytes);

    int32_t number = 0;
    std::u16string album;
    std::u16string artist;
    std::u16string trackTitle;
    std::string albumArtUrl;
    std::string wallpaperUrl;
    std::string ringerUrl;
    std::string smsMessage;
    std::string recommendUrl;
    std::string fullSongUrl;
    // The downloaded picture, not owned: it belongs to the download, which
    // clears this once save() has read it.
    const uint8_t* albumArt = nullptr;
    int32_t albumArtSize = 0;
    // File time of the .dat file (100 ns units since 1 January 1601, UTC); set by load().
    uint64_t created = 0;
};

using TagPointer = std::shared_ptr<Tag>;

} // namespace harklet
