// Opening an index: the catalogue first for writing (so the folder exists),
// the store first for reading (so a missing index is told as such).
#include "server/ingest/IndexFolder.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace harklet::server {

// Resolves where an index lives and opens it for reading or writing. A location pairs a store,
// either a folder or a Redis address, with a catalogue that is a file in both cases. The
// constructor opens the two in an order that depends on the access, then builds the matcher, which
// asks the catalogue for a track's group.
std::string IndexLocation::defaultFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data)
        return (fs::path(data) / "harklet-server").string();
    const char* home = std::getenv("HOME");
    return (fs::path(home && *home ? home : ".") / ".local/share/harklet-server").string();
}

bool IndexLocation::storeIsFolder() const { return store.rfind("redis://", 0) != 0; }

IndexLocation IndexLocation::resolve(const std::string& store, const std::string& catalogue)
{
    IndexLocation l;
    l.store = store.empty() ? defaultFolder() : store;
    // A cluster has no folder to put the file in, so its catalogue goes to the default one, say
    // /home/u/.local/share/harklet-server/catalogue.sqlite.
    if (!catalogue.empty())
        l.catalogue = catalogue;
    else if (l.storeIsFolder())
        l.catalogue = (fs::path(l.store) / CATALOGUE_FILE_NAME).string();
    else
        l.catalogue = (fs::path(defaultFolder()) / CATALOGUE_FILE_NAME).string();
    return l;
}

IndexFolder::IndexFolder(const IndexLocation& location, const FingerprintParams& params, StoreAccess access)
    : location_(location)
{
    if (access == StoreAccess::ReadOnly) {
        store_ = openStore(location.store, params, access);
        std::error_code ec;
        if (!fs::exists(location.catalogue, ec))
            throw StoreError(StoreErrorKind::Missing, "no catalogue at " + location.catalogue);
        catalogue_ = std::make_unique<Catalogue>(location.catalogue, true);
    } else {
        fs::path parent = fs::path(location.catalogue).parent_path();
        std::error_code ec;
        if (!parent.empty())
            fs::create_directories(parent, ec);
        // A bare file name has an empty parent; nothing is made then and ec stays clear.
        if (ec)
            throw StoreError(StoreErrorKind::Io, "cannot make the folder " + parent.string() + ": " + ec.message());
        catalogue_ = std::make_unique<Catalogue>(location.catalogue);
        store_ = openStore(location.store, params, access);
    }
    // The matcher keeps this plain pointer, so the catalogue must not be replaced while the
    // matcher is in use.
    Catalogue* catalogue = catalogue_.get();
    matcher_ = std::make_unique<Matcher>(*store_, params,
                                         [catalogue](uint32_t track) { return catalogue->groupOf(track); });
}

} // namespace harklet::server
