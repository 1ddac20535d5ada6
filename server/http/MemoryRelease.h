// Keeping serve's resident memory flat: a bounded number of allocator arenas
// (glibc gives each new thread its own, up to eight per core, and keeps what
// each one held at its peak), and the allocator's free pages handed back to
// the system when a burst of matches ends.
#pragma once

namespace harklet::server {

// At most `arenas` malloc arenas for the whole process; call before threads start.
void limitAllocatorArenas(unsigned arenas);

// Hands the free memory of every arena back to the system when a burst of
// work ends, and at least once a second while work goes on without a pause.
void releaseFreeMemory(bool idle);

} // namespace harklet::server
