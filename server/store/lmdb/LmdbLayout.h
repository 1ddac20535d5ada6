// LMDB's file format (version 1, as liblmdb 0.9 writes it on a 64-bit
// machine), for the code that reads data.mdb's pages itself: the page check at
// open and the posting reader. A page begins with its number (8 bytes), 2 bytes
// of padding, its flags (2) and the lower and upper bounds of its free space
// (2 + 2; an overflow page has its page count there instead). Node offsets (2
// bytes each) follow the header; a node is its data size (or, in a branch, its
// child's page number) in 6 bytes around 2 bytes of flags, its key size (2),
// the key, then the data. Meta pages 0 and 1 hold the two roots (free pages,
// main database) and the last page in use; the main database's leaves name the
// other databases, each a 48-byte record whose last field is its root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace harklet::server::lmdb_layout {

constexpr std::size_t HEADER = 16;
constexpr uint16_t P_BRANCH = 0x01, P_LEAF = 0x02, P_OVERFLOW = 0x04, P_DIRTY = 0x10, P_LEAF2 = 0x20, P_SUBP = 0x40;
constexpr uint16_t F_BIGDATA = 0x01, F_SUBDATA = 0x02, F_DUPDATA = 0x04;
constexpr std::size_t NODE = 8, DB_RECORD = 48, DB_PAD = 0, DB_FLAGS = 4, DB_DEPTH = 6, DB_ROOT = 40;
constexpr std::size_t PAGE_FLAGS = 10, PAGE_LOWER = 12, PAGE_UPPER = 14, PAGE_PAD = 8;
constexpr std::size_t META_MAGIC = 16, META_VERSION = 20, META_FREE_DB = 40, META_MAIN_DB = 88, META_LAST = 136,
                      META_TXNID = 144;
constexpr uint32_t MAGIC = 0xBEEFC0DE;
constexpr uint64_t NO_PAGE = ~uint64_t{0};
constexpr int MAX_DEPTH = 32; // LMDB's cursors hold no deeper trees

template <typename T>
T get(const unsigned char* p, std::size_t offset)
{
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// A branch node's child, kept where a leaf keeps its data's size.
inline uint64_t childOf(const unsigned char* node)
{
    return uint64_t{get<uint16_t>(node, 0)} | uint64_t{get<uint16_t>(node, 2)} << 16 |
           uint64_t{get<uint16_t>(node, 4)} << 32;
}

// A leaf node's data size.
inline uint64_t dataSizeOf(const unsigned char* node)
{
    return uint64_t{get<uint16_t>(node, 0)} | uint64_t{get<uint16_t>(node, 2)} << 16;
}

} // namespace harklet::server::lmdb_layout
