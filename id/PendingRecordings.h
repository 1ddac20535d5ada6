// The recordings that could not be sent: one file each in the "pending" folder
// of the data folder, holding the upload image byte for byte, the time it was
// recorded and the owner identifier. At most PENDING_LIMIT are kept; the file
// names sort oldest first. PendingSender sends them again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harklet {

constexpr uint32_t PENDING_LIMIT = 10;
inline constexpr const char16_t* PENDING_FOLDER = u"\\Application Data\\Harklet\\pending";
// The setting that turns keeping off (dword 0); on when missing.
inline constexpr const char16_t* KEEP_FAILED_SETTING = u"keepFailedRecordings";
// Larger images are no recording of this program (one is 180096 bytes).
constexpr size_t PENDING_IMAGE_LIMIT = size_t(4) << 20;
constexpr size_t PENDING_OWNER_LIMIT = 1024;

struct PendingRecording {
    // File time (100 ns units since 1 January 1601, UTC) of the recording.
    uint64_t recorded = 0;
    std::u16string ownerId;
    std::vector<uint8_t> image;
};

class PendingRecordings {
public:
    // The setting keepFailedRecordings: anything but a dword 0 keeps them.
    static bool enabled();
    // Stores a recording whose exchange failed, when enabled, and drops the
    // oldest beyond PENDING_LIMIT, each with a log line.
    static void keepFailed(std::span<const uint8_t> image, uint64_t recorded, std::u16string_view ownerId);
    // The bare names of the waiting recordings, oldest first.
    static std::vector<std::string> names();
    static uint32_t count() { return uint32_t(names().size()); }
    // The recording in the named file; none, with a log line, when it cannot
    // be read or is damaged.
    static std::optional<PendingRecording> load(const std::string& name);
    static void remove(const std::string& name);
    // Moves a damaged file out of the way under "<name>.damaged", so that it
    // is kept for inspection but neither sent nor counted again.
    static void setAside(const std::string& name);

    // The file's bytes and their reading; decode gives none for anything but
    // a whole, undamaged file, and says why in problem.
    static std::vector<uint8_t> encode(const PendingRecording& recording);
    static std::optional<PendingRecording> decode(std::span<const uint8_t> bytes, std::string* problem = nullptr);
    // "<20-digit file time>.rec", so that names sort by time.
    static std::string fileName(uint64_t recorded);
    // The present as a file time.
    static uint64_t now();
};

} // namespace harklet
