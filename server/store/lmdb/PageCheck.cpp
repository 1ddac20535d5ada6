// The page check's walk: every page of every tree, read with pread; the
// format is in LmdbLayout.h.
#include "server/store/lmdb/PageCheck.h"

#include "server/store/lmdb/LmdbLayout.h"

#include <unistd.h>

#include <cstring>
#include <vector>

namespace harklet::server {

namespace {

using namespace lmdb_layout;

constexpr int LMDB_INTEGERKEY = 0x08, LMDB_DUPFIXED = 0x10; // as lmdb.h has them

// What the keys and data of one database's tree must be.
struct Kind {
    uint32_t keySize = 0;  // 0: any
    uint32_t dataSize = 0; // 0: any
    bool main = false;     // leaves name databases
    bool dupSort = false;  // leaves may hold sub-pages or trees of duplicates
    uint32_t dupSize = 0;  // the duplicates' fixed size
    bool fixed = false;    // a tree of fixed-size duplicates: its leaves hold keys only
    bool freeList = false; // values are lists of page numbers, their count first
};

class Walker {
public:
    explicit Walker(const PageCheckInput& in) : in_(in) {}

    std::string run()
    {
        if (in_.pageSize < 512 || in_.fileBytes < 2 * uint64_t{in_.pageSize})
            return "the file is shorter than its two meta pages";
        const std::vector<unsigned char> metas = read(0, 2);
        if (metas.empty())
            return fault_;
        const unsigned char* meta = nullptr;
        for (uint64_t pgno : {0, 1}) {
            const unsigned char* m = metas.data() + pgno * in_.pageSize;
            if (get<uint32_t>(m, META_MAGIC) == MAGIC && get<uint32_t>(m, META_VERSION) == 1 &&
                get<uint64_t>(m, META_TXNID) == in_.txnid)
                meta = m;
        }
        // Two commits since the transaction began have written over its meta
        // page: the pages are a later state's, which the next opening checks.
        if (!meta)
            return {};
        pages_ = get<uint64_t>(meta, META_LAST) + 1;
        if (pages_ > in_.fileBytes / in_.pageSize)
            return "the meta page names pages past the file's end";
        seen_.assign(pages_, false);
        database(meta + META_FREE_DB, Kind{.keySize = 8, .freeList = true}, LMDB_INTEGERKEY);
        database(meta + META_MAIN_DB, Kind{.main = true}, 0);
        return fault_;
    }

private:
    bool fail(const std::string& why)
    {
        if (fault_.empty())
            fault_ = why;
        return false;
    }
    // Pages are read, not mapped, so that the walk leaves the process's
    // memory as it was.
    std::vector<unsigned char> read(uint64_t pgno, uint64_t count)
    {
        std::vector<unsigned char> bytes(count * in_.pageSize);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(in_.fd, bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(pgno * in_.pageSize + done));
            if (n <= 0) {
                fail("page " + std::to_string(pgno) + " cannot be read");
                return {};
            }
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    bool claim(uint64_t pgno, uint64_t count)
    {
        if (pgno < 2 || pgno >= pages_ || count == 0 || count > pages_ - pgno)
            return fail("page " + std::to_string(pgno) + " is named, outside the file's " + std::to_string(pages_) +
                        " pages");
        for (uint64_t p = pgno; p < pgno + count; ++p) {
            if (seen_[p])
                return fail("page " + std::to_string(p) + " is reached twice");
            seen_[p] = true;
        }
        return true;
    }

    // The node offsets of the page (or sub-page) `p` of `size` bytes, each
    // checked to hold a node header inside it.
    bool nodes(const unsigned char* p, std::size_t size, std::vector<std::size_t>& offsets)
    {
        const uint16_t lower = get<uint16_t>(p, 12), upper = get<uint16_t>(p, 14);
        if (lower < HEADER || lower > upper || upper > size || (lower - HEADER) % 2 != 0)
            return fail("a page's bounds are " + std::to_string(lower) + " and " + std::to_string(upper));
        offsets.clear();
        for (std::size_t i = 0; i < (lower - HEADER) / 2; ++i) {
            const uint16_t off = get<uint16_t>(p, HEADER + 2 * i);
            if (off < upper || off % 2 != 0 || off + NODE > size)
                return fail("a node lies outside its page");
            const uint16_t keySize = get<uint16_t>(p, off + 6);
            if (off + NODE + keySize > size)
                return fail("a key runs past its page");
            offsets.push_back(off);
        }
        return true;
    }

    bool keyFits(uint16_t keySize, uint32_t wanted, bool firstOfBranch)
    {
        if (wanted && keySize != wanted && !(firstOfBranch && keySize == 0))
            return fail("a key is " + std::to_string(keySize) + " bytes, not " + std::to_string(wanted));
        return true;
    }

    // A page of fixed-size keys only (duplicates of a DUPFIXED database),
    // packed after the header. LMDB counts them in the bounds as if each had
    // a 2-byte offset below and the rest of its size above, and takes the
    // free space between the bounds for true.
    bool leaf2(const unsigned char* p, std::size_t size, uint32_t keySize)
    {
        const uint16_t lower = get<uint16_t>(p, 12), upper = get<uint16_t>(p, 14);
        const std::size_t count = lower >= HEADER ? (lower - HEADER) / 2 : 0;
        if (keySize < 2 || lower < HEADER || lower > upper || upper > size || (lower - HEADER) % 2 != 0 ||
            HEADER + count * keySize > size || upper + count * (keySize - 2) != size)
            return fail("a page of fixed-size values does not hold them");
        return true;
    }

    // A database's record: its tree, as deep as the record says (LMDB
    // sizes its walks by that).
    bool database(const unsigned char* record, const Kind& kind, int flags)
    {
        // Its flags say how LMDB compares and lays out what it holds; where
        // it does not check them against what the program asks, they are
        // checked here.
        if (flags >= 0 && get<uint16_t>(record, DB_FLAGS) != flags)
            return fail("a database's flags are " + std::to_string(get<uint16_t>(record, DB_FLAGS)));
        const uint64_t root = get<uint64_t>(record, DB_ROOT);
        const uint16_t levels = get<uint16_t>(record, DB_DEPTH);
        if (root == NO_PAGE)
            return levels == 0 || fail("an empty database has depth " + std::to_string(levels));
        if (levels == 0 || levels > MAX_DEPTH)
            return fail("a database's depth is " + std::to_string(levels));
        return tree(root, kind, levels - 1);
    }

    // `below`: how many levels of branches are still to come above the leaves.
    bool tree(uint64_t root, const Kind& kind, int below)
    {
        if (!claim(root, 1))
            return false;
        const std::vector<unsigned char> bytes = read(root, 1);
        if (bytes.empty())
            return false;
        const unsigned char* p = bytes.data();
        if (get<uint64_t>(p, 0) != root)
            return fail("page " + std::to_string(root) + " says it is page " + std::to_string(get<uint64_t>(p, 0)));
        // Exactly one of the kinds a tree's page is: any other flag (one
        // LMDB gives pages in memory only, say) misleads it.
        const uint16_t flags = get<uint16_t>(p, 10);
        if (flags != P_BRANCH && flags != P_LEAF && flags != (P_LEAF | P_LEAF2))
            return fail("page " + std::to_string(root) + " is of no kind a tree holds");
        std::vector<std::size_t> offsets;
        if ((flags & P_BRANCH) != (below > 0))
            return fail("a tree's leaves are not all at its depth");
        if (flags & P_BRANCH) {
            if (!nodes(p, in_.pageSize, offsets))
                return false;
            if (offsets.size() < 2)
                return fail("a branch page has fewer than two children");
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                const unsigned char* n = p + offsets[i];
                if (!keyFits(get<uint16_t>(n, 6), kind.keySize, i == 0))
                    return false;
                if (!tree(childOf(n), kind, below - 1))
                    return false;
            }
            return true;
        }
        if (((flags & P_LEAF2) != 0) != kind.fixed)
            return fail("page " + std::to_string(root) + " is not of its tree's kind");
        if (kind.fixed)
            return leaf2(p, in_.pageSize, kind.keySize);
        if (!nodes(p, in_.pageSize, offsets))
            return false;
        for (std::size_t off : offsets)
            if (!leafNode(p + off, in_.pageSize - off, kind))
                return false;
        return true;
    }

    bool leafNode(const unsigned char* n, std::size_t room, const Kind& kind)
    {
        const uint16_t flags = get<uint16_t>(n, 4), keySize = get<uint16_t>(n, 6);
        const uint64_t dataSize = dataSizeOf(n);
        if (!keyFits(keySize, kind.keySize, false))
            return false;
        const unsigned char* data = n + NODE + keySize;
        const std::size_t dataRoom = room - NODE - keySize;
        if (flags & F_BIGDATA) {
            if (dataRoom < 8 || (flags & (F_SUBDATA | F_DUPDATA)))
                return fail("a node's overflow page is not named");
            const uint64_t first = get<uint64_t>(data, 0);
            if (first < 2 || first >= pages_)
                return fail("an overflow page is named outside the file");
            const std::vector<unsigned char> head = read(first, 1);
            if (head.empty())
                return false;
            const uint32_t count = get<uint32_t>(head.data(), 12);
            if (get<uint64_t>(head.data(), 0) != first || get<uint16_t>(head.data(), 10) != P_OVERFLOW ||
                !claim(first, count))
                return fail("an overflow page is damaged");
            if (dataSize > uint64_t{count} * in_.pageSize - HEADER)
                return fail("a value runs past its overflow pages");
            if (!kind.freeList)
                return true;
            const std::vector<unsigned char> run = read(first, count);
            return !run.empty() && pageList(run.data() + HEADER, dataSize);
        }
        if (dataSize > dataRoom)
            return fail("a value runs past its page");
        if (kind.main && (flags & F_SUBDATA)) {
            if (dataSize != DB_RECORD || (flags & F_DUPDATA))
                return fail("a database's record is damaged");
            const std::string name(reinterpret_cast<const char*>(n + NODE), keySize);
            Kind named;
            if (name == in_.postingsName)
                named = Kind{.keySize = 4, .dupSort = true, .dupSize = 8};
            // The named databases' flags LMDB checks itself as they are opened.
            return database(data, named, -1);
        }
        if (flags & F_DUPDATA) {
            if (!kind.dupSort)
                return fail("duplicates in a database without them");
            if (flags & F_SUBDATA) {
                // Its record's padding is the values' size, which LMDB reads
                // its pages of values by.
                if (dataSize != DB_RECORD || get<uint32_t>(data, DB_PAD) != kind.dupSize)
                    return fail("a tree of duplicates is damaged");
                return database(data, Kind{.keySize = kind.dupSize, .fixed = true}, LMDB_DUPFIXED | LMDB_INTEGERKEY);
            }
            return subPage(data, dataSize, kind.dupSize);
        }
        if (flags & F_SUBDATA)
            return fail("a database named outside the main one");
        if (kind.dupSort && dataSize != kind.dupSize)
            return fail("a value is " + std::to_string(dataSize) + " bytes, not " + std::to_string(kind.dupSize));
        if (kind.dataSize && dataSize != kind.dataSize)
            return fail("a value has the wrong size");
        return !kind.freeList || pageList(data, dataSize);
    }

    // A list of free pages: its count, then that many page numbers.
    bool pageList(const unsigned char* data, uint64_t size)
    {
        if (size < 8 || size % 8 != 0 || get<uint64_t>(data, 0) != size / 8 - 1)
            return fail("a list of free pages does not hold its count");
        return true;
    }

    // Duplicates kept inside their node: a page of `size` bytes of its own.
    bool subPage(const unsigned char* p, std::size_t size, uint32_t valueSize)
    {
        if (size < HEADER)
            return fail("a page of duplicates is shorter than its header");
        // LMDB makes these pages dirty, and they are written so.
        const uint16_t flags = get<uint16_t>(p, 10) & ~P_DIRTY;
        if (flags != (P_LEAF | P_SUBP) && flags != (P_LEAF | P_SUBP | P_LEAF2))
            return fail("a page of duplicates is damaged (flags " + std::to_string(get<uint16_t>(p, 10)) + ")");
        // As in trees of duplicates, the padding is the values' size.
        if (flags & P_LEAF2)
            return get<uint16_t>(p, 8) == valueSize ? leaf2(p, size, valueSize)
                                                    : fail("a page of duplicates is damaged");
        std::vector<std::size_t> offsets;
        if (!nodes(p, size, offsets))
            return false;
        for (std::size_t off : offsets)
            if (!keyFits(get<uint16_t>(p + off, 6), valueSize, false))
                return false;
        return true;
    }

    const PageCheckInput& in_;
    uint64_t pages_ = 0;
    std::vector<bool> seen_;
    std::string fault_;
};

} // namespace

std::string checkLmdbPages(const PageCheckInput& in) { return Walker(in).run(); }

} // namespace harklet::server
