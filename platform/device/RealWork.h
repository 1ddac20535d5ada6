// Marks real work that the program is waiting on (an HTTP exchange, a capture
// device starting) for as long as the mark lives. A virtual clock follows real
// time while any such work is in flight, so that its time-outs measure the
// work and not the loop's jumps. Any thread; without a Device it does nothing.
#pragma once

#include <cstdint>

namespace platform {

class RealWork {
public:
    RealWork();
    ~RealWork();
    RealWork(const RealWork&) = delete;
    RealWork& operator=(const RealWork&) = delete;

private:
    uint64_t run_;
};

} // namespace platform
