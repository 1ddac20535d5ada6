#include "platform/device/RealWork.h"

#include "platform/device/Device.h"

namespace platform {

RealWork::RealWork() : run_(Device::beginRealWork()) {}

RealWork::~RealWork() { Device::endRealWork(run_); }

} // namespace platform
