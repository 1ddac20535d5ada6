// A track's file opened for serving only while it is still the file that was
// indexed: the stored (canonical) path reached without any symbolic link, a
// regular file, with the size and modification time the catalogue recorded.
// A link put in its place, or an edited or replaced file, is not served.
#pragma once

#include "server/catalogue/Catalogue.h"

#include <memory>
#include <string>

namespace harklet::server {

class IndexedFile {
public:
    static IndexedFile open(const TrackInfo& info);

    bool ok() const { return fd_ && *fd_ >= 0; }
    // A path naming the open file itself, for libraries that take a path.
    std::string procPath() const;
    // The descriptor, for a response that sends the file (HttpServer::ownFile).
    std::shared_ptr<int> release() { return std::move(fd_); }

private:
    std::shared_ptr<int> fd_;
};

} // namespace harklet::server
