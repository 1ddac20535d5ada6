// Seven bits per byte, most significant first, high bit always set.
#include "server/store/redis/RedisKeys.h"

namespace harklet::server {

// Turns a hash into a posting key of fixed length and back, and builds the names of meta keys.
// Leading zero groups stay as 0x80 bytes, so hash 300 ends in 0x82 0xAC.
std::string postingKey(uint32_t hash)
{
    std::string key(POSTING_KEY_SIZE, '\0');
    for (size_t i = 0; i < POSTING_KEY_SIZE; ++i) {
        const unsigned shift = 7 * static_cast<unsigned>(POSTING_KEY_SIZE - 1 - i);
        key[i] = static_cast<char>(0x80 | ((static_cast<uint64_t>(hash) >> shift) & 0x7F));
    }
    return key;
}

bool parsePostingKey(std::string_view key, uint32_t& hash)
{
    if (key.size() != POSTING_KEY_SIZE)
        return false;
    uint64_t value = 0;
    for (unsigned char byte : key) {
        if (!(byte & 0x80))
            return false;
        value = (value << 7) | (byte & 0x7F);
    }
    // Refused because the cast below would drop the high bits and yield a different hash.
    if (value > UINT32_MAX)
        return false;
    hash = static_cast<uint32_t>(value);
    return true;
}

std::string metaKey(std::string_view name) { return "harklet:meta:" + std::string(name); }

} // namespace harklet::server
