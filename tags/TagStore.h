// The tag files in the data folder: N.dat and N.jpg per tag, and the counter
// "nexttag.num" that numbers new tags. At most TAG_LIMIT tags are kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harklet {

constexpr uint32_t TAG_LIMIT = 10;
inline constexpr const char16_t* NEXT_TAG_FILE = u"\\Application Data\\Harklet\\nexttag.num";
// A .dat file is read whole; one larger than this, far above any real tag,
// counts as damaged: it is not read, and the trim deletes it.
constexpr size_t TAG_FILE_SIZE_LIMIT = 64 * 1024;

enum class WriteResult { WRITTEN, FAILED };

class TagStore {
public:
    // The number for a new tag; advances the stored counter. Never a number a
    // stored .dat file already has, even when the counter is lost or unwritable.
    static int32_t nextTagNumber();
    // Regular files of the data folder whose name ends in ".dat".
    static uint32_t countTagFiles();
    // Deletes every .dat file larger than TAG_FILE_SIZE_LIMIT, with its .jpg,
    // logging each; the trim runs it first.
    static void deleteOversizedTags();
    // Deletes the files of the lowest number among the numbered .dat files.
    static void deleteOldestTag();
    // Deletes N.dat and N.jpg; a missing file is no error.
    static void deleteTagFiles(int32_t number);
    // The decimal number at the start of the name ("%d": leading blanks, a
    // sign), or -1 when it does not start with one.
    static int32_t parseTagNumber(std::u16string_view fileName);
    // "\Application Data\Harklet\N.dat" and "...\N.jpg".
    static std::u16string datPath(int32_t number);
    static std::u16string jpgPath(int32_t number);
    // The bare names of the .dat files, in the order the folder lists them.
    // Only regular files count: a folder, FIFO or device of such a name is no tag.
    static std::vector<std::u16string> tagFileNames();

    // Writes the bytes to a temporary file beside the device path and renames
    // it into place, so a failed write or a crash leaves the old file whole.
    // created tells whether the temporary file could be made at all.
    static WriteResult writeFileAtomically(std::u16string_view devicePath, std::span<const uint8_t> bytes,
                                           size_t* written = nullptr, bool* created = nullptr);
    // Creation time of the file as a file time: the birth time where the file
    // system keeps one, else the last modification time; a modification time
    // set back before the birth (a tag dated by its recording) wins. None when
    // it cannot be read.
    static std::optional<uint64_t> fileCreationTime(const std::filesystem::path& path);
};

} // namespace harklet
