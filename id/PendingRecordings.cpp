/*
 * Stores upload images whose exchange failed as files in one folder and reads them back for
 * another try. Storing encodes the record, writes it under a name made from its time, then lists
 * the folder and deletes the lowest names beyond the limit. Loading goes the other way: it bounds
 * the file size, reads the bytes and has them fully checked before a record is built. No list is
 * held in memory, so the folder is the only state and the order of the recordings rests on their
 * names alone.
 */
#include "id/PendingRecordings.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "platform/files/DeviceFiles.h"
#include "platform/text/Utf.h"
#include "tags/TagStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace harklet {

namespace {

constexpr uint8_t MAGIC[4] = {'H', 'K', 'P', 'R'};
constexpr uint32_t VERSION = 1;
constexpr std::string_view EXTENSION = ".rec";
// The largest uint64_t has 20 digits, so with leading zeros every time fits and text order equals
// numeric order.
constexpr size_t NAME_DIGITS = 20;
// Seconds from 1 January 1601 to 1 January 1970.
constexpr uint64_t FILE_TIME_EPOCH_OFFSET = 11644473600ull;
// magic, version, time, owner length, image length, checksum
constexpr size_t FIXED_BYTES = 4 + 4 + 8 + 4 + 4 + 8;

// FNV-1a: enough to tell a damaged file from a whole one.
uint64_t checksum(std::span<const uint8_t> bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// Lowest byte first, whatever the machine's own byte order: 0x0102 in 2 bytes is appended as 02
// 01.
void putNumber(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Reads what putNumber wrote. It checks no bounds, so the caller must first know that at + count
// lies within bytes.
uint64_t getNumber(std::span<const uint8_t> bytes, size_t at, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= uint64_t(bytes[at + size_t(i)]) << (8 * i);
    return value;
}

std::u16string devicePath(std::string_view name)
{
    std::u16string path(PENDING_FOLDER);
    path += u'\\';
    path += platform::utf8ToUtf16(name);
    return path;
}

std::optional<std::filesystem::path> hostFile(std::string_view name) { return platform::hostPath(devicePath(name)); }

bool isRecordingName(const std::string& name)
{
    // The length test comes first, since begin() + NAME_DIGITS is valid only in a name that long.
    // A name ending in ".rec.damaged" fails here, which keeps files set aside out of the list.
    return name.size() == NAME_DIGITS + EXTENSION.size() && name.ends_with(EXTENSION) &&
           std::all_of(name.begin(), name.begin() + NAME_DIGITS, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool PendingRecordings::enabled() { return readNumberSetting(KEEP_FAILED_SETTING, 1) != 0; }

void PendingRecordings::keepFailed(std::span<const uint8_t> image, uint64_t recorded, std::u16string_view ownerId)
{
    if (image.empty() || !enabled())
        return;
    platform::createDirectory(PENDING_FOLDER);
    // Two recordings are 11 seconds apart; a clash is a clock set back.
    std::string name = fileName(recorded);
    // Each clash moves the time on by one unit of 100 ns. The record is built after the loop, so
    // the time inside the file matches its name.
    for (auto path = hostFile(name); path && std::filesystem::exists(*path); path = hostFile(name))
        name = fileName(++recorded);
    PendingRecording recording{recorded, std::u16string(ownerId), {image.begin(), image.end()}};
    // A failed write returns before the trimming below, so no older recording is dropped for one
    // that was not stored.
    if (TagStore::writeFileAtomically(devicePath(name), encode(recording)) != WriteResult::WRITTEN) {
        writeLog("Could not keep the recording for a later identification\r\n");
        return;
    }
    writeLog("Kept the recording as pending/" + name + " to send when the network is back\r\n");
    std::vector<std::string> waiting = names();
    // Adding on the left avoids an unsigned underflow when fewer than the limit wait. With 12
    // names and a limit of 10, indexes 0 and 1 go, the oldest two.
    for (size_t i = 0; i + PENDING_LIMIT < waiting.size(); ++i) {
        writeLog("Dropped the oldest waiting recording pending/" + waiting[i] + ": at most " +
                 std::to_string(PENDING_LIMIT) + " are kept\r\n");
        remove(waiting[i]);
    }
}

std::vector<std::string> PendingRecordings::names()
{
    std::vector<std::string> found;
    auto folder = platform::hostPath(PENDING_FOLDER);
    if (!folder)
        return found;
    std::error_code error;
    // The error_code forms report a folder that is missing or fails midway without throwing; the
    // names found so far are still returned.
    for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error))
        if (std::string name = it->path().filename().string(); isRecordingName(name))
            found.push_back(std::move(name));
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<PendingRecording> PendingRecordings::load(const std::string& name)
{
    auto path = hostFile(name);
    std::string problem = "it cannot be read";
    std::optional<PendingRecording> recording;
    std::error_code error;
    // The size is bounded before the file is read into memory. If file_size fails it returns the
    // largest value and sets error, so the first message stands.
    if (path &&
        std::filesystem::file_size(*path, error) <= FIXED_BYTES + 2 * PENDING_OWNER_LIMIT + PENDING_IMAGE_LIMIT &&
        !error) {
        std::ifstream in(*path, std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        if (in.good() || in.eof())
            recording = decode(bytes, &problem);
    } else if (!error) {
        problem = "it is too large";
    }
    if (!recording)
        writeLog("Skipped the waiting recording pending/" + name + ": " + problem + "\r\n");
    return recording;
}

void PendingRecordings::remove(const std::string& name)
{
    if (auto path = hostFile(name)) {
        std::error_code error;
        std::filesystem::remove(*path, error);
    }
}

void PendingRecordings::setAside(const std::string& name)
{
    if (auto path = hostFile(name)) {
        std::error_code error;
        std::filesystem::path aside = *path;
        aside += ".damaged";
        std::filesystem::rename(*path, aside, error);
        // A file that cannot be renamed is deleted, as it would otherwise be listed again under
        // its old name.
        if (error)
            std::filesystem::remove(*path, error);
    }
}

std::vector<uint8_t> PendingRecordings::encode(const PendingRecording& recording)
{
    std::vector<uint8_t> out(std::begin(MAGIC), std::end(MAGIC));
    putNumber(out, VERSION, 4);
    putNumber(out, recording.recorded, 8);
    // The length counts UTF-16 units, not characters, so a surrogate pair counts as 2.
    putNumber(out, recording.ownerId.size(), 4);
    for (char16_t unit : recording.ownerId)
        putNumber(out, unit, 2);
    putNumber(out, recording.image.size(), 4);
    out.insert(out.end(), recording.image.begin(), recording.image.end());
    // The sum is computed before putNumber appends to out, so it covers every byte before itself.
    putNumber(out, checksum(out), 8);
    return out;
}

std::optional<PendingRecording> PendingRecordings::decode(std::span<const uint8_t> bytes, std::string* problem)
{
    auto fail = [problem](const char* why) -> std::optional<PendingRecording> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    // From here on the fixed fields up to offset 20 can be read without a further size check.
    if (bytes.size() < FIXED_BYTES || !std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin()))
        return fail("it is no waiting recording");
    if (getNumber(bytes, 4, 4) != VERSION)
        return fail("its version is unknown");
    size_t ownerUnits = size_t(getNumber(bytes, 16, 4));
    if (ownerUnits > PENDING_OWNER_LIMIT)
        return fail("it is damaged");
    // The owner starts at offset 20. With 3 units the image length is at 26, and the file needs at
    // least 26 + 4 + 8 = 38 bytes.
    size_t imageAt = 20 + ownerUnits * 2;
    if (bytes.size() < imageAt + 4 + 8)
        return fail("it is cut short");
    size_t imageSize = size_t(getNumber(bytes, imageAt, 4));
    // The limit is tested first, which keeps the sums small. The size must match exactly, so extra
    // bytes at the end count as damage.
    if (imageSize > PENDING_IMAGE_LIMIT || bytes.size() != imageAt + 4 + imageSize + 8)
        return fail(bytes.size() < imageAt + 4 + imageSize + 8 ? "it is cut short" : "it is damaged");
    size_t sumAt = bytes.size() - 8;
    if (getNumber(bytes, sumAt, 8) != checksum(bytes.first(sumAt)))
        return fail("it is damaged");

    PendingRecording recording;
    recording.recorded = getNumber(bytes, 8, 8);
    for (size_t i = 0; i < ownerUnits; ++i)
        recording.ownerId += char16_t(getNumber(bytes, 20 + 2 * i, 2));
    auto image = bytes.subspan(imageAt + 4, imageSize);
    recording.image.assign(image.begin(), image.end());
    return recording;
}

std::string PendingRecordings::fileName(uint64_t recorded)
{
    char name[NAME_DIGITS + 1];
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(recorded));
    return name + std::string(EXTENSION);
}

uint64_t PendingRecordings::now()
{
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    // One second after the start of 1970 is 10000000 units, which gives 116444736010000000 once
    // the offset is added.
    auto units = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since1970);
    return uint64_t(units.count()) + FILE_TIME_EPOCH_OFFSET * 10000000ull;
}

} // namespace harklet
