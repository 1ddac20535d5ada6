// Feeds arbitrary bodies to the server's upload parser: it must never read
// outside the body, and what it accepts must be usable samples.
#include "server/upload/UploadParser.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace harklet::server;
    const UploadResult r = parseUpload(std::span<const uint8_t>(data, size));
    if (!r.ok()) {
        check(r.samples.empty());
        return 0;
    }
    check(size <= MAX_UPLOAD_BYTES);
    check(!r.samples.empty());
    // Never more samples than the body could hold, after resampling from as
    // low as 8 kHz.
    check(r.samples.size() <= size / 2 + 1);
    // Resampling a full-scale square wave overshoots (Gibbs), but boundedly.
    for (float v : r.samples)
        check(std::isfinite(v) && std::fabs(v) <= 4.0f);
    return 0;
}
