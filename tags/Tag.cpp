#include "tags/Tag.h"
#include "core/DataFolder.h"

#include "core/Log.h"
#include "platform/files/DeviceFiles.h"
#include "tags/TagStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace harklet {

namespace {

void appendWide(std::vector<uint8_t>& out, const std::u16string& text)
{
    for (char16_t unit : text) {
        out.push_back(uint8_t(unit & 0xFF));
        out.push_back(uint8_t(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

void appendNarrow(std::vector<uint8_t>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Reads zero-terminated texts from a buffer without ever passing its end.
class TagFileReader {
public:
    explicit TagFileReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::u16string> wide()
    {
        std::u16string text;
        while (offset_ + 1 < bytes_.size()) {
            char16_t unit = char16_t(bytes_[offset_] | bytes_[offset_ + 1] << 8);
            offset_ += 2;
            if (unit == 0)
                return text;
            text += unit;
        }
        return std::nullopt;
    }

    std::optional<std::string> narrow()
    {
        const uint8_t* start = bytes_.data() + offset_;
        const void* zero = std::memchr(start, 0, bytes_.size() - offset_);
        if (!zero)
            return std::nullopt;
        size_t length = static_cast<const uint8_t*>(zero) - start;
        offset_ += length + 1;
        return std::string(reinterpret_cast<const char*>(start), length);
    }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

} // namespace

void Tag::release()
{
    album.clear();
    artist.clear();
    trackTitle.clear();
    albumArtUrl.clear();
    wallpaperUrl.clear();
    ringerUrl.clear();
    smsMessage.clear();
    recommendUrl.clear();
    fullSongUrl.clear();
}

void Tag::save()
{
    std::vector<uint8_t> bytes;
    appendWide(bytes, album);
    appendWide(bytes, artist);
    appendWide(bytes, trackTitle);
    appendNarrow(bytes, wallpaperUrl);
    appendNarrow(bytes, ringerUrl);
    appendNarrow(bytes, smsMessage);
    appendNarrow(bytes, recommendUrl);
    appendNarrow(bytes, fullSongUrl);
    // A tag that cannot be stored is not reported; the picture and the trim still run.
    TagStore::writeFileAtomically(TagStore::datPath(number), bytes);

    if (albumArt) {
        size_t written = 0;
        bool created = false;
        size_t size = albumArtSize > 0 ? size_t(albumArtSize) : 0;
        TagStore::writeFileAtomically(TagStore::jpgPath(number), {albumArt, size}, &written, &created);
        // Both lines tell of a picture file that was made; none was, none is told.
        if (created) {
            char line[256];
            std::snprintf(line, sizeof line, "writing album art data file (%d byes)\r\n", albumArtSize);
            writeLog(line);
            std::snprintf(line, sizeof line, "%d bytes actually written to file\r\n", int32_t(written));
            writeLog(line);
        }
    }

    TagStore::deleteOversizedTags();
    // A folder holding .dat files without a number could keep the count above
    // the limit for ever, so the trim ends once a pass deletes nothing.
    uint32_t count = TagStore::countTagFiles();
    while (count > TAG_LIMIT) {
        TagStore::deleteOldestTag();
        uint32_t after = TagStore::countTagFiles();
        if (after >= count)
            break;
        count = after;
    }
}

bool Tag::readFileBytes(std::span<const uint8_t> bytes)
{
    TagFileReader reader(bytes);
    auto newAlbum = reader.wide();
    auto newArtist = newAlbum ? reader.wide() : std::nullopt;
    auto newTrackTitle = newArtist ? reader.wide() : std::nullopt;
    std::optional<std::string> narrow[5];
    bool complete = newTrackTitle.has_value();
    for (auto& text : narrow)
        if (complete && !(text = reader.narrow()))
            complete = false;
    if (!complete)
        return false;

    release();
    album = std::move(*newAlbum);
    artist = std::move(*newArtist);
    trackTitle = std::move(*newTrackTitle);
    wallpaperUrl = std::move(*narrow[0]);
    ringerUrl = std::move(*narrow[1]);
    smsMessage = std::move(*narrow[2]);
    recommendUrl = std::move(*narrow[3]);
    fullSongUrl = std::move(*narrow[4]);
    return true;
}

bool Tag::load(std::u16string_view fileName)
{
    number = TagStore::parseTagNumber(fileName);
    std::u16string devicePath(DATA_FOLDER);
    devicePath += u'\\';
    devicePath += fileName;
    auto path = platform::hostPath(devicePath);
    if (!path)
        return false;
    // Without O_NONBLOCK a FIFO of this name would block here for ever; only a
    // regular file is read, and one past the bound counts as damaged.
    int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > TAG_FILE_SIZE_LIMIT) {
        ::close(fd);
        return false;
    }
    // One byte more than the bound, so that a file that grew since fstat is still seen as too large.
    std::vector<uint8_t> buffer(TAG_FILE_SIZE_LIMIT + 1);
    size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        filled += size_t(count);
    }
    ::close(fd);
    if (filled > TAG_FILE_SIZE_LIMIT)
        return false;
    buffer.resize(filled);

    // A damaged or over-long file leaves the tag as it was rather than half filled.
    if (!readFileBytes(buffer))
        return false;
    created = TagStore::fileCreationTime(*path).value_or(0);
    return true;
}

} // namespace harklet
