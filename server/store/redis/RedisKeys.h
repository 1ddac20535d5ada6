// The keys the posting store writes into a cluster. A posting key is five bytes, each
// with its high bit set and seven bits of the hash, so it can never hold '{' or '}' and
// the cluster hashes the whole key: the lists spread over every slot. Metadata keys are
// plain text under "harklet:" and cannot be taken for a posting key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harklet::server {

constexpr size_t POSTING_KEY_SIZE = 5;

std::string postingKey(uint32_t hash);
// False for any key that postingKey does not make.
bool parsePostingKey(std::string_view key, uint32_t& hash);

std::string metaKey(std::string_view name);
// The posting and hash counts, kept by the writer: "POSTINGS HASHES".
inline constexpr std::string_view COUNTS_KEY = "harklet:counts";

} // namespace harklet::server
