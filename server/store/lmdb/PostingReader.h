// Lookups in data.mdb read with pread instead of through LMDB's map. The
// kernel maps the page cache into a reader's page tables a whole folio (up to
// a megabyte) at each fault, so after a few hundred lookups through the map
// most of the file counts in the process's resident memory; pages read with
// pread stay in the page cache, shared and reclaimable, and the reader keeps
// only the pages of the path it is on. An LMDB read transaction must stay open
// while the reader is used: it keeps the writer from reusing the snapshot's
// pages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace harklet::server {

// How the values kept inside an index's nodes spread over their top byte:
// below[b] of them are below b << 56.
struct ValueSpread {
    std::array<float, 256> below{};
};

class PostingReader {
public:
    // The snapshot of read transaction `txnid` of the file `fd` (LMDB's page
    // size `pageSize`), database `name`: a DUPSORT | DUPFIXED database of
    // 4-byte integer keys and 8-byte integer values. None when the meta page
    // of that transaction has been written over since it began (two commits
    // later) or the database is empty; the caller then reads through LMDB.
    // Throws StoreError when the pages are damaged.
    static std::optional<PostingReader> open(int fd, uint32_t pageSize, uint64_t txnid, const std::string& name);
    // The same, reading the pages where LMDB's read-only map of the file
    // (`length` bytes at `map`) holds them, with no copy.
    static std::optional<PostingReader> openMapped(int fd, const unsigned char* map, std::size_t length,
                                                   uint32_t pageSize, uint64_t txnid, const std::string& name);

    // Appends to `out` the values of `key` from `first` to `last` (both
    // included), ascending.
    void values(uint32_t key, uint64_t first, uint64_t last, std::vector<uint64_t>& out);

    // Mapped readers: the leaf node of every key below `keys` (null where
    // there is none), read from the whole tree; valid while the snapshot is.
    // None when the tree holds a key of `keys` or more.
    std::vector<const unsigned char*> keyNodes(uint32_t keys);
    // How the values of a sample of those nodes spread.
    ValueSpread spreadOf(std::span<const unsigned char* const> nodes);
    // values() of the key whose leaf node keyNodes() found; with the spread
    // of the values, a search of a node's values (or of a page of their own)
    // starts where it puts `first`.
    void valuesOfNode(const unsigned char* node, uint64_t first, uint64_t last, std::vector<uint64_t>& out,
                      const ValueSpread* spread = nullptr);
    // Which top bytes the values of each of those nodes may have: bit
    // key * 256 + byte of the result. Exact where the values are kept inside
    // the node; every byte where they have pages of their own, which are not
    // read for it.
    std::vector<uint64_t> topBytesOf(std::span<const unsigned char* const> nodes);

private:
    PostingReader(int fd, uint32_t pageSize) : fd_(fd), pageSize_(pageSize) {}
    static std::optional<PostingReader> openWith(PostingReader r, uint64_t txnid, const std::string& name);

    // The page `pgno`, kept in `slot` (one per level of a tree) until another
    // page is read into that slot, so that lookups of neighbouring keys read
    // the upper levels once.
    const unsigned char* page(uint64_t pgno, unsigned slot);
    // The child of branch page `p` whose keys may include `key` (`keySize`
    // bytes, compared as a native integer).
    unsigned childFor(const unsigned char* p, uint64_t key, uint16_t keySize) const;
    // The mapped page that holds node `nd`, checked to lie inside the file.
    const unsigned char* pageOfNode(const unsigned char* nd) const;
    // The values of page `p` (of `size` bytes) of fixed-size duplicates,
    // checked to lie inside it.
    std::span<const unsigned char> fixedValues(const unsigned char* p, std::size_t size) const;
    // Node `i` of page `p` (of `size` bytes), checked to lie inside it.
    const unsigned char* node(const unsigned char* p, std::size_t size, unsigned i) const;
    unsigned nodeCount(const unsigned char* p, std::size_t size) const;
    // The values of a key's leaf node `nd` on page `p`.
    void valuesOf(const unsigned char* p, const unsigned char* nd, uint64_t first, uint64_t last,
                  std::vector<uint64_t>& out, const ValueSpread* spread);
    // keyNodes() of the subtree at page `pgno`; false at a key past the table.
    bool keyNodesOf(uint64_t pgno, unsigned level, std::vector<const unsigned char*>& nodes);
    // Values of a tree of duplicates from `first` to `last`; true once a
    // value past `last` is seen (no later page can hold more). The tree at
    // `pgno` holds the bucket's values from share `low` to share `high` of
    // them, as `spread` has it (when given).
    bool collect(uint64_t pgno, unsigned level, uint64_t first, uint64_t last, std::vector<uint64_t>& out,
                 const ValueSpread* spread, float low, float high);
    // Values of a page of fixed-size duplicates (a leaf or a sub-page), which
    // holds the values from share `low` to share `high` of its bucket's.
    bool collectFixed(const unsigned char* p, std::size_t size, uint64_t first, uint64_t last,
                      std::vector<uint64_t>& out, const ValueSpread* spread = nullptr, float low = 0.0f,
                      float high = 1.0f) const;
    [[noreturn]] void damaged(const std::string& how) const;

    int fd_;
    uint32_t pageSize_;
    const unsigned char* map_ = nullptr;
    uint64_t mappedPages_ = 0; // of the map, within the file
    uint64_t root_ = 0;
    struct Slot {
        uint64_t pgno = ~uint64_t{0};
        std::vector<unsigned char> bytes;
    };
    std::vector<Slot> slots_;
};

} // namespace harklet::server
