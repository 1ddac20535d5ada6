// Loads libcurl by its soname and resolves the functions the client calls.
// The library stays loaded for the life of the process: sessions kept for
// reuse and name look-ups may still run its code at exit.
#include "net/CurlLibrary.h"

#include "core/Log.h"

#include <dlfcn.h>

#include <string>

namespace harklet {

namespace {

constexpr const char* CURL_SONAME = "libcurl.so.4";

const CurlLibrary* load()
{
    void* handle = dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        writeLog(std::string("HTTPHandler: cannot load ") + CURL_SONAME + " (" + (reason ? reason : "unknown") +
                 "); no HTTP exchange is possible\r\n");
        return nullptr;
    }
    static CurlLibrary library;
    const char* missing = nullptr;
#define HARKLET_CURL_RESOLVE(name)                                                                                     \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, "curl_" #name));                             \
    if (!library.name && !missing)                                                                                     \
        missing = "curl_" #name;
    HARKLET_CURL_FUNCTIONS(HARKLET_CURL_RESOLVE)
#undef HARKLET_CURL_RESOLVE
    if (missing) {
        writeLog(std::string("HTTPHandler: ") + CURL_SONAME + " has no " + missing +
                 " (too old a libcurl); no HTTP exchange is possible\r\n");
        return nullptr;
    }
    if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        writeLog("HTTPHandler: libcurl's global initialisation failed; no HTTP exchange is possible\r\n");
        return nullptr;
    }
    return &library;
}

} // namespace

const CurlLibrary* curlLibrary()
{
    static const CurlLibrary* const library = load();
    return library;
}

} // namespace harklet
