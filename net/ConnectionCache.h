// The connection cache: client sessions released after a successful exchange
// with a linger time (connLingerTime) stay open, so that a later exchange to
// the same server reuses their connection instead of making a new one.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace harklet {

// Keeps a released session for this many seconds; the oldest kept goes first
// when the cache is full.
void keepSession(CURLM* session, int32_t seconds);
// The newest session still within its linger time, with that time in seconds;
// null when none is left.
CURLM* takeSession(int32_t& lingerSeconds);

} // namespace harklet
