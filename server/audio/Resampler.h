// Sample-rate conversion of whole buffers with libsoxr: 8-48 kHz uploads to
// 8000 Hz, and the matcher's speed passes (a query played at 0.98 sounds like
// the same samples read at 8000 x 0.98 Hz).
#pragma once

#include <span>
#include <vector>

namespace harklet::server {

// Converts mono samples from inRate to outRate (high quality); the output has
// round(n x outRate / inRate) samples.
std::vector<float> resample(std::span<const float> samples, double inRate, double outRate);

} // namespace harklet::server
