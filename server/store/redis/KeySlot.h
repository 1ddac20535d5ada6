// Redis Cluster key slots: CRC16 (XMODEM) of the key, or of its hash tag, mod 16384.
// The posting keys are written so that they never contain a hash tag (see RedisKeys.h),
// but the slot of any key is computed here by the cluster's full rule.
#pragma once

#include <cstdint>
#include <string_view>

namespace harklet::server {

constexpr uint32_t CLUSTER_SLOT_COUNT = 16384;

uint16_t crc16(std::string_view bytes);

// The part of the key the cluster hashes: the text between the first '{' and the next '}'
// when that text is not empty, otherwise the whole key.
std::string_view hashedPart(std::string_view key);

uint16_t keySlot(std::string_view key);

} // namespace harklet::server
