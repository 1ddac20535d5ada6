// O_NOFOLLOW refuses a link as the last part of the path; comparing the
// descriptor's own path with the stored one catches links anywhere before it.
#include "server/http/IndexedFile.h"

#include "server/http/HttpServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harklet::server {

IndexedFile IndexedFile::open(const TrackInfo& info)
{
    IndexedFile file;
    // Non-blocking, so that a pipe put in the file's place cannot hold the thread.
    int fd = ::open(info.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return file;
    auto owned = HttpServer::ownFile(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != info.size || st.st_mtime != info.mtime)
        return file;
    char real[4096];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(self.c_str(), real, sizeof real);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real || std::string(real, static_cast<size_t>(n)) != info.path)
        return file;
    file.fd_ = std::move(owned);
    return file;
}

std::string IndexedFile::procPath() const { return ok() ? "/proc/self/fd/" + std::to_string(*fd_) : std::string(); }

} // namespace harklet::server
