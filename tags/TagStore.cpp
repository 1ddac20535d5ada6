#include "tags/TagStore.h"
#include "core/DataFolder.h"

#include "core/Log.h"
#include "platform/files/DeviceFiles.h"
#include "platform/text/Utf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>

namespace harklet {

namespace {

constexpr std::string_view TAG_EXTENSION = ".dat";
// Seconds from 1 January 1601 to 1 January 1970.
constexpr uint64_t FILE_TIME_EPOCH_OFFSET = 11644473600ull;

std::optional<std::filesystem::path> dataFolder() { return platform::hostPath(DATA_FOLDER); }

std::u16string tagPath(int32_t number, std::u16string_view extension)
{
    std::u16string path(DATA_FOLDER);
    path += u'\\';
    for (char c : std::to_string(number))
        path += char16_t(c);
    path += extension;
    return path;
}

void removeQuietly(std::u16string_view devicePath)
{
    if (auto path = platform::hostPath(devicePath)) {
        std::error_code error;
        std::filesystem::remove(*path, error);
    }
}

// The highest number among the stored .dat files, or none.
// The numbers of the stored tags, ascending (none below 0).
std::vector<int32_t> storedNumbers()
{
    std::vector<int32_t> numbers;
    for (const auto& name : TagStore::tagFileNames())
        if (int32_t n = TagStore::parseTagNumber(name); n >= 0)
            numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

} // namespace

std::vector<std::u16string> TagStore::tagFileNames()
{
    std::vector<std::u16string> names;
    auto folder = dataFolder();
    if (!folder)
        return names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!name.ends_with(TAG_EXTENSION))
            continue;
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            names.push_back(platform::utf8ToUtf16(name));
    }
    return names;
}

int32_t TagStore::nextTagNumber()
{
    int32_t value = 0;
    auto path = platform::hostPath(NEXT_TAG_FILE);
    if (!path)
        return 0;
    if (std::FILE* file = std::fopen(path->c_str(), "rb")) {
        uint8_t bytes[4];
        // A counter of fewer than 4 bytes is as good as none.
        if (std::fread(bytes, 1, 4, file) == 4)
            value = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                            uint32_t(bytes[3]) << 24);
        std::fclose(file);
    }
    // A counter below 0 (its top bit set) would number every later tag
    // below 0, where the trim never reaches them.
    value = std::max(value, 0);
    // The counter alone may lag behind the files (lost, short, or never written
    // because the folder was read-only), and a number in use would let the next
    // save overwrite a stored tag.
    const std::vector<int32_t> stored = storedNumbers();
    if (!stored.empty() && stored.back() < std::numeric_limits<int32_t>::max())
        value = std::max(value, stored.back() + 1);
    // Past the largest number the count starts again from 0; either way a
    // number a stored tag has is passed over (there are at most a few).
    while (std::binary_search(stored.begin(), stored.end(), value))
        value = value == std::numeric_limits<int32_t>::max() ? 0 : value + 1;

    uint32_t next = uint32_t(value) + 1;
    const uint8_t bytes[4] = {uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16), uint8_t(next >> 24)};
    writeFileAtomically(NEXT_TAG_FILE, bytes);
    return value;
}

uint32_t TagStore::countTagFiles() { return uint32_t(tagFileNames().size()); }

void TagStore::deleteOversizedTags()
{
    auto folder = dataFolder();
    if (!folder)
        return;
    for (const auto& name : tagFileNames()) {
        std::error_code error;
        std::filesystem::path path = *folder / platform::utf16ToUtf8(name);
        uintmax_t size = std::filesystem::file_size(path, error);
        if (error || size <= TAG_FILE_SIZE_LIMIT)
            continue;
        std::string line = "TagStore::deleteOversizedTags: deleting " + path.filename().string() + " (" +
                           std::to_string(size) + " bytes), too large to be a tag\r\n";
        writeLog(line.c_str());
        std::filesystem::remove(path, error);
        // Its picture goes with it, as when any tag is deleted.
        int32_t n = parseTagNumber(name);
        if (n >= 0 && std::to_string(n) + std::string(TAG_EXTENSION) == path.filename().string())
            removeQuietly(jpgPath(n));
    }
}

void TagStore::deleteOldestTag()
{
    std::optional<int32_t> lowest;
    for (const auto& name : tagFileNames()) {
        int32_t n = parseTagNumber(name);
        if (n >= 0 && (!lowest || n < *lowest))
            lowest = n;
    }
    if (lowest)
        deleteTagFiles(*lowest);
}

void TagStore::deleteTagFiles(int32_t number)
{
    removeQuietly(datPath(number));
    removeQuietly(jpgPath(number));
}

int32_t TagStore::parseTagNumber(std::u16string_view fileName)
{
    size_t i = 0;
    auto isBlank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < fileName.size() && isBlank(fileName[i]))
        ++i;
    bool negative = false;
    if (i < fileName.size() && (fileName[i] == u'+' || fileName[i] == u'-')) {
        negative = fileName[i] == u'-';
        ++i;
    }
    if (i >= fileName.size() || fileName[i] < u'0' || fileName[i] > u'9')
        return -1;
    // Too many digits saturate, as strtol does, instead of overflowing.
    int64_t value = 0;
    for (; i < fileName.size() && fileName[i] >= u'0' && fileName[i] <= u'9'; ++i)
        value = std::min<int64_t>(value * 10 + (fileName[i] - u'0'), int64_t(1) << 32);
    if (negative)
        value = -value;
    return int32_t(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::u16string TagStore::datPath(int32_t number) { return tagPath(number, u".dat"); }

std::u16string TagStore::jpgPath(int32_t number) { return tagPath(number, u".jpg"); }

WriteResult TagStore::writeFileAtomically(std::u16string_view devicePath, std::span<const uint8_t> bytes,
                                          size_t* written, bool* created)
{
    if (written)
        *written = 0;
    if (created)
        *created = false;
    auto path = platform::hostPath(devicePath);
    if (!path)
        return WriteResult::FAILED;
    // The temporary name does not end in ".dat", so no enumeration counts it.
    std::filesystem::path temporary = *path;
    temporary += ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return WriteResult::FAILED;
    if (created)
        *created = true;
    size_t count = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
    if (written)
        *written = count;
    bool complete = count == bytes.size() && std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    complete = std::fclose(file) == 0 && complete;
    std::error_code error;
    if (complete)
        std::filesystem::rename(temporary, *path, error);
    if (!complete || error) {
        std::filesystem::remove(temporary, error);
        return WriteResult::FAILED;
    }
    return WriteResult::WRITTEN;
}

std::optional<uint64_t> TagStore::fileCreationTime(const std::filesystem::path& path)
{
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0)
        return std::nullopt;
    auto earlier = [](const statx_timestamp& a, const statx_timestamp& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    bool birth = (info.stx_mask & STATX_BTIME) && !earlier(info.stx_mtime, info.stx_btime);
    const statx_timestamp& time = birth ? info.stx_btime : info.stx_mtime;
    if (time.tv_sec < -int64_t(FILE_TIME_EPOCH_OFFSET))
        return 0;
    return (uint64_t(time.tv_sec + int64_t(FILE_TIME_EPOCH_OFFSET))) * 10000000ull + time.tv_nsec / 100;
}

} // namespace harklet
