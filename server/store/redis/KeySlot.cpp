// CRC16-CCITT (XMODEM: polynomial 0x1021, initial value 0), the checksum the cluster
// assigns slots with, computed from a 256-entry table built at compile time.
#include "server/store/redis/KeySlot.h"

#include <array>

namespace harklet::server {

namespace {

constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CRC_TABLE = makeTable();

} // namespace

uint16_t crc16(std::string_view bytes)
{
    uint16_t crc = 0;
    for (unsigned char b : bytes)
        crc = static_cast<uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

std::string_view hashedPart(std::string_view key)
{
    const size_t open = key.find('{');
    if (open == std::string_view::npos)
        return key;
    const size_t close = key.find('}', open + 1);
    if (close == std::string_view::npos || close == open + 1)
        return key;
    return key.substr(open + 1, close - open - 1);
}

uint16_t keySlot(std::string_view key) { return static_cast<uint16_t>(crc16(hashedPart(key)) % CLUSTER_SLOT_COUNT); }

} // namespace harklet::server
