// libcurl, loaded with dlopen at the first exchange: a run that never goes on
// line then never maps it, nor the TLS, LDAP and SSH libraries it brings.
// The header gives only types; every call goes through this table.
#pragma once

#include <curl/curl.h>

namespace harklet {

// The libcurl functions the client calls, by their names without "curl_".
// clang-format off
#define HARKLET_CURL_FUNCTIONS(X)                                                                                 \
    X(global_init) X(free) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(multi_init)            \
    X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_info_read)               \
    X(multi_poll) X(multi_wakeup) X(slist_append) X(slist_free_all) X(url) X(url_cleanup) X(url_get) X(url_set)
// clang-format on

struct CurlLibrary {
#define HARKLET_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    HARKLET_CURL_FUNCTIONS(HARKLET_CURL_MEMBER)
#undef HARKLET_CURL_MEMBER
};

// The library, loaded and globally initialised by the first call (any thread).
// Null when it cannot be loaded or initialised; the log then says why, once.
const CurlLibrary* curlLibrary();

// The loaded library; only called once curlLibrary() has given one, which
// every handle in use implies.
inline const CurlLibrary& curl() { return *curlLibrary(); }

} // namespace harklet
