// glibc's mallopt and malloc_trim; the trim also returns free pages inside
// an arena, not only at its top.
#include "server/http/MemoryRelease.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace harklet::server {

void limitAllocatorArenas(unsigned arenas) { mallopt(M_ARENA_MAX, static_cast<int>(arenas)); }

bool releaseFreeMemory(bool idle)
{
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> last{0};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep before = last.load();
    const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    if (!idle && now - before < second)
        return false;
    // One thread trims at a time; the others go on.
    if (!last.compare_exchange_strong(before, now))
        return false;
    malloc_trim(0);
    return true;
}

} // namespace harklet::server
