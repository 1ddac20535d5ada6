// Finding the music files below a set of folders: WAV, FLAC, Ogg (Vorbis),
// Opus and MP3 by extension, any case, with their size and modification
// time; in a stable order, each file once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harklet::server {

struct FoundFile {
    std::string path; // absolute, symbolic links resolved
    int64_t size = 0;
    int64_t mtime = 0; // seconds since the epoch
};

struct ScanResult {
    std::vector<FoundFile> files;      // sorted by path
    std::vector<std::string> problems; // one line each: folders that cannot be read
};

class FolderScan {
public:
    static bool isMusicFile(const std::string& path);
    // Each argument may be a folder (searched below) or a single music file.
    static ScanResult scan(const std::vector<std::string>& roots);
};

} // namespace harklet::server
