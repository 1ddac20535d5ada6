// Keeping serve's resident memory flat: a bounded number of allocator arenas
// (glibc gives each new thread its own, up to eight per core, and keeps what
// each one held at its peak), and the allocator's free pages handed back to
// the system when a burst of matches ends (the index's mapped pages with them:
// see IdService).
#pragma once

namespace harklet::server {

// At most `arenas` malloc arenas for the whole process; call before threads start.
void limitAllocatorArenas(unsigned arenas);

// Hands the free memory of every arena back to the system when a burst of
// work ends, and at least once a second while work goes on without a pause;
// true when it did (on one thread at a time), so that the caller lets go of
// other memory at the same times.
bool releaseFreeMemory(bool idle);

} // namespace harklet::server
