// The scan follows links to folders but visits each real folder only once, so
// a link loop cannot make it run forever.
#include "server/ingest/FolderScan.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace harklet::server {

namespace {

// Turns a list of folders and files into a sorted list of music files with their sizes and
// modification times. A root that is a file is added directly; a folder is walked with a stack of
// folders still to read. Two sets of resolved paths, shared by all roots, keep what is reached
// twice from counting twice. A missing root becomes a problem line and the scan goes on.
int64_t mtimeSeconds(const fs::path& path, std::error_code& ec)
{
    auto time = fs::last_write_time(path, ec);
    if (ec)
        return 0;
    // The epoch of file_clock differs between libraries, so the time is moved to the system clock
    // first; parts of a second are cut off.
    auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

void addFile(const fs::path& path, std::set<std::string>& seen, ScanResult& out)
{
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    // The resolved path is the key: a link and its target, or two links to one file, give one
    // entry.
    if (ec || !seen.insert(real.string()).second)
        return;
    FoundFile f;
    f.path = real.string();
    f.size = static_cast<int64_t>(fs::file_size(real, ec));
    if (ec)
        return;
    f.mtime = mtimeSeconds(real, ec);
    out.files.push_back(std::move(f));
}

} // namespace

bool FolderScan::isMusicFile(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    // Song.MP3 gives .mp3 and so matches. std::tolower is undefined for negative values other than
    // EOF, hence the unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".wav" || ext == ".flac" || ext == ".ogg" || ext == ".oga" || ext == ".opus" || ext == ".mp3";
}

ScanResult FolderScan::scan(const std::vector<std::string>& roots)
{
    ScanResult out;
    std::set<std::string> seenFiles;
    std::set<std::string> seenFolders;
    for (const std::string& root : roots) {
        std::error_code ec;
        fs::file_status status = fs::status(root, ec);
        if (ec || !fs::exists(status)) {
            out.problems.push_back(root + ": no such file or folder");
            continue;
        }
        if (fs::is_regular_file(status)) {
            if (isMusicFile(root))
                addFile(root, seenFiles, out);
            else
                out.problems.push_back(root + ": not a music file (WAV, FLAC, Ogg, Opus or MP3)");
            continue;
        }
        std::vector<fs::path> folders{fs::path(root)};
        while (!folders.empty()) {
            fs::path folder = folders.back();
            folders.pop_back();
            fs::path real = fs::canonical(folder, ec);
            // With roots /m and /m/a, the second finds /m/a already seen and adds nothing.
            if (ec || !seenFolders.insert(real.string()).second)
                continue;
            fs::directory_iterator it(real, fs::directory_options::skip_permission_denied, ec);
            if (ec) {
                out.problems.push_back(folder.string() + ": " + ec.message());
                continue;
            }
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec)
                    break;
                // Kept apart from ec, which belongs to the iterator: an entry that cannot be
                // examined counts as neither folder nor file and is passed over.
                std::error_code entryError;
                if (it->is_directory(entryError))
                    folders.push_back(it->path());
                else if (it->is_regular_file(entryError) && isMusicFile(it->path().string()))
                    addFile(it->path(), seenFiles, out);
            }
        }
    }
    // Folders list their entries in no fixed order, and the Indexer hands out track ids in the
    // order of this list.
    std::sort(out.files.begin(), out.files.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return out;
}

} // namespace harklet::server
