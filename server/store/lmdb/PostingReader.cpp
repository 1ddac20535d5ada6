// The reader walks the trees as LMDB's cursors do (a branch's first key is
// below all others and never compared; integer keys and values compare as
// native integers) and checks each bound before it reads by it, since pages a
// writer adds after the open's page check are read unchecked.
#include "server/store/lmdb/PostingReader.h"

#include "server/store/PostingStore.h"
#include "server/store/lmdb/LmdbLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace harklet::server {

using namespace lmdb_layout;

namespace {

// The sizes this reader expects: a bucket's key is 4 bytes and each of its values 8. Where a
// lookup finds a node of another size, it reports damage and does not read it as a number.
constexpr uint16_t KEY_SIZE = 4, VALUE_SIZE = 8;
// Bounds each descent, so that damaged pages naming each other in a circle end in an error and not
// in an endless loop. It also separates the two halves of `slots_`: below LEVELS for trees of
// keys, from LEVELS on for a bucket's own tree of values.
constexpr unsigned LEVELS = MAX_DEPTH;

// The dirty bit is masked because LMDB leaves it set in the small pages it keeps inside nodes.
// With it gone, callers can compare the flags for equality, which refuses unknown combinations
// too.
uint16_t flagsOf(const unsigned char* p) { return get<uint16_t>(p, PAGE_FLAGS) & ~P_DIRTY; }

// The share of a bucket's values below `v`, as the values of the index
// spread: their share below v's top byte, and v's part of that byte's share.
float shareBelow(const ValueSpread& spread, uint64_t v)
{
    // For v = 0x4080000000000000 the top byte is 64 and the rest is half of its range. With
    // below[64] = 0.25 and below[65] = 0.5, the result is 0.25 + 0.25 * 0.5 = 0.375.
    const std::size_t top = v >> 56;
    // Top byte 255 has no successor in the table, so its upper end is the whole, 1.
    const float next = top + 1 < spread.below.size() ? spread.below[top + 1] : 1.0f;
    const float within = static_cast<float>(v & ((uint64_t{1} << 56) - 1)) * 0x1p-56f;
    return spread.below[top] + (next - spread.below[top]) * within;
}

// Where `first` is expected among the `count` values of a page that holds
// the bucket's values from share `low` to share `high` of them.
std::size_t expectedIndex(std::size_t count, uint64_t first, const ValueSpread& spread, float low, float high)
{
    // With 100 values covering shares 0.25 to 0.5 and `first` at 0.375, the share within the page
    // is 0.5 and the guess is index 50. An empty interval says nothing, and the guess is then the
    // page's start.
    const float share = high > low ? (shareBelow(spread, first) - low) / (high - low) : 0.0f;
    // `first` may lie before this page's interval, which makes the share negative; converting a
    // negative float to an unsigned integer is undefined, so it stops here.
    if (!(share > 0.0f))
        return 0;
    // A share of 1 or more would point past the last value. `count` must not be 0, or `count - 1`
    // wraps around; collectFixed checks that before it calls.
    return std::min(count - 1, static_cast<std::size_t>(static_cast<float>(count) * share));
}

// Both key sizes widen to 64 bits, so childFor can search the tree of buckets and a bucket's tree
// of values with the same code.
uint64_t integerKey(const unsigned char* node, uint16_t keySize)
{
    return keySize == KEY_SIZE ? get<uint32_t>(node, NODE) : get<uint64_t>(node, NODE);
}

} // namespace

// Empty when neither meta page belongs to `txnid` any more or no database has this name, which
// leaves the caller free to read another way; damage and failed reads throw StoreError.
std::optional<PostingReader> PostingReader::open(int fd, uint32_t pageSize, uint64_t txnid, const std::string& name)
{
    return openWith(PostingReader(fd, pageSize), txnid, name);
}

std::optional<PostingReader> PostingReader::openMapped(int fd, const unsigned char* map, std::size_t length,
                                                       uint32_t pageSize, uint64_t txnid, const std::string& name)
{
    struct stat st {};
    // The file's size matters because a map may be longer than its file. With pages of 4096 bytes,
    // a file of 10000 bytes and a longer map, pages 0 and 1 may be read; the partial third page
    // may not.
    if (::fstat(fd, &st) != 0)
        throw StoreError(StoreErrorKind::IO, std::string("cannot read the index: ") + std::strerror(errno));
    PostingReader r(fd, pageSize);
    r.map_ = map;
    // A page past the file's end would be a fault, not a read.
    r.mappedPages_ = std::min<uint64_t>(length, static_cast<uint64_t>(st.st_size)) / pageSize;
    return openWith(std::move(r), txnid, name);
}

// Picks the snapshot's meta page, goes down the main tree to the leaf where `name` belongs, and
// keeps only the root page number from that database's record. The later lookups start from
// `root_`.
std::optional<PostingReader> PostingReader::openWith(PostingReader r, uint64_t txnid, const std::string& name)
{
    const uint32_t pageSize = r.pageSize_;
    r.slots_.resize(2 * LEVELS);
    const unsigned char* meta = nullptr;
    // LMDB's commits alternate between these two pages, so the one wanted is known by its
    // transaction number, not its position. Each has its own slot, so reading page 1 leaves a
    // match in page 0 intact.
    for (uint64_t pgno : {0, 1}) {
        // Slots 0 and 1 until the main tree's pages take them.
        const unsigned char* m = r.page(pgno, static_cast<unsigned>(pgno));
        if (get<uint32_t>(m, META_MAGIC) == MAGIC && get<uint32_t>(m, META_VERSION) == 1 &&
            get<uint64_t>(m, META_TXNID) == txnid)
            meta = m;
    }
    if (!meta)
        return std::nullopt;
    // Read before the loop below: when pages are copied, the main tree's first pages go into the
    // slots that `meta` may point into.
    uint64_t pgno = get<uint64_t>(meta, META_MAIN_DB + DB_ROOT);
    if (pgno == NO_PAGE)
        return std::nullopt;
    for (unsigned level = 0;; ++level) {
        if (level == LEVELS)
            r.damaged("its main tree is deeper than LMDB reads");
        const unsigned char* p = r.page(pgno, level);
        const unsigned n = r.nodeCount(p, pageSize);
        if (flagsOf(p) == P_BRANCH) {
            // Names compare as bytes, a shorter name before its extensions.
            unsigned child = 0;
            // If the second and third children start at "m" and "q", the name "postings" passes
            // "m", stops at "q" and goes down child 1. A name below "m" stays with child 0.
            for (unsigned i = 1; i < n; ++i) {
                const unsigned char* nd = r.node(p, pageSize, i);
                const std::string key(reinterpret_cast<const char*>(nd + NODE), get<uint16_t>(nd, 6));
                if (key > name)
                    break;
                child = i;
            }
            pgno = childOf(r.node(p, pageSize, child));
            continue;
        }
        if (flagsOf(p) != P_LEAF)
            r.damaged("a page of its main tree is of no kind a tree holds");
        for (unsigned i = 0; i < n; ++i) {
            const unsigned char* nd = r.node(p, pageSize, i);
            const uint16_t keySize = get<uint16_t>(nd, 6);
            if (std::string(reinterpret_cast<const char*>(nd + NODE), keySize) != name)
                continue;
            // node() has checked the key's bounds but not the data's, so the record must be shown
            // to fit the page before its root is read.
            if (!(get<uint16_t>(nd, 4) & F_SUBDATA) || dataSizeOf(nd) != DB_RECORD ||
                static_cast<std::size_t>(nd - p) + NODE + keySize + DB_RECORD > pageSize)
                r.damaged("the record of " + name + " is damaged");
            // This may be NO_PAGE, for a database with nothing in it; values() and keyNodes() test
            // for that before they read a page.
            r.root_ = get<uint64_t>(nd + NODE + keySize, DB_ROOT);
            return r;
        }
        return std::nullopt;
    }
}

// Appends the values of `key` from `first` to `last`, both included, in ascending order. `out` is
// not cleared, and a key without a node adds nothing.
void PostingReader::values(uint32_t key, uint64_t first, uint64_t last, std::vector<uint64_t>& out)
{
    uint64_t pgno = root_;
    if (pgno == NO_PAGE)
        return;
    for (unsigned level = 0;; ++level) {
        if (level == LEVELS)
            damaged("its tree of postings is deeper than LMDB reads");
        const unsigned char* p = page(pgno, level);
        if (flagsOf(p) == P_BRANCH) {
            pgno = childOf(node(p, pageSize_, childFor(p, key, KEY_SIZE)));
            continue;
        }
        if (flagsOf(p) != P_LEAF)
            damaged("a page of postings is of no kind a tree holds");
        // The node of `key`, if there is one.
        unsigned lo = 0, hi = nodeCount(p, pageSize_);
        while (lo < hi) {
            const unsigned mid = (lo + hi) / 2;
            const unsigned char* nd = node(p, pageSize_, mid);
            if (get<uint16_t>(nd, 6) != KEY_SIZE)
                damaged("a key of postings is " + std::to_string(get<uint16_t>(nd, 6)) + " bytes");
            if (get<uint32_t>(nd, NODE) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        // The search ends on the first key not below `key`. That is one past the last node when
        // all are smaller, an index node() must not be given; otherwise the key there may still be
        // a larger one.
        if (lo == nodeCount(p, pageSize_))
            return;
        const unsigned char* nd = node(p, pageSize_, lo);
        if (get<uint32_t>(nd, NODE) != key)
            return;
        valuesOf(p, nd, first, last, out, nullptr);
        return;
    }
}

// A bucket's values take one of three forms: a single plain value, a tree of their own, or a small
// page inside the node. `p` is the start of the page holding `nd`, needed to tell whether the data
// ends inside it.
void PostingReader::valuesOf(const unsigned char* p, const unsigned char* nd, uint64_t first, uint64_t last,
                             std::vector<uint64_t>& out, const ValueSpread* spread)
{
    const uint16_t flags = get<uint16_t>(nd, 4);
    const uint64_t size = dataSizeOf(nd);
    const unsigned char* data = nd + NODE + KEY_SIZE;
    if ((flags & F_BIGDATA) || static_cast<std::size_t>(data - p) + size > pageSize_)
        damaged("a list of postings runs past its page");
    if (!(flags & F_DUPDATA)) {
        // A key's only value is kept as a plain one.
        if (size != VALUE_SIZE)
            damaged("a list of postings is " + std::to_string(size) + " bytes");
        const uint64_t v = get<uint64_t>(data, 0);
        if (v >= first && v <= last)
            out.push_back(v);
        return;
    }
    if (flags & F_SUBDATA) {
        if (size != DB_RECORD || get<uint32_t>(data, DB_PAD) != VALUE_SIZE)
            damaged("a tree of postings is damaged");
        const uint64_t root = get<uint64_t>(data, DB_ROOT);
        if (root != NO_PAGE)
            collect(root, 0, first, last, out, spread, 0.0f, 1.0f);
        return;
    }
    // A few values kept inside the node, as a page of their own.
    if (size < HEADER)
        damaged("a page of postings is shorter than its header");
    // Offsets in this small page count from `data`, and its bounds are checked against `size`, not
    // the page size.
    const uint16_t sub = flagsOf(data);
    if (sub == (P_LEAF | P_SUBP | P_LEAF2)) {
        collectFixed(data, size, first, last, out, spread);
    } else if (sub == (P_LEAF | P_SUBP)) {
        // In this form each value is stored as a node's key. They are sorted, so the first one
        // above `last` ends the scan.
        for (unsigned i = 0, n = nodeCount(data, size); i < n; ++i) {
            const unsigned char* v = node(data, size, i);
            if (get<uint16_t>(v, 6) != VALUE_SIZE)
                damaged("a posting is " + std::to_string(get<uint16_t>(v, 6)) + " bytes");
            const uint64_t value = get<uint64_t>(v, NODE);
            if (value > last)
                break;
            if (value >= first)
                out.push_back(value);
        }
    } else {
        damaged("a page of postings is damaged (flags " + std::to_string(sub) + ")");
    }
}

// Indexed by key, with null for a key that has no node; empty when the tree holds a key of `keys`
// or more. The pointers are of use only with a map: copied pages share slots, and a later page
// would overwrite the bytes they point to.
std::vector<const unsigned char*> PostingReader::keyNodes(uint32_t keys)
{
    std::vector<const unsigned char*> nodes(keys, nullptr);
    if (root_ != NO_PAGE && !keyNodesOf(root_, 0, nodes))
        return {};
    return nodes;
}

// Each level reads into its own slot, so `p` is still intact when the recursion returns to go on
// with the next child. A false result ends the whole walk.
bool PostingReader::keyNodesOf(uint64_t pgno, unsigned level, std::vector<const unsigned char*>& nodes)
{
    if (level == LEVELS)
        damaged("its tree of postings is deeper than LMDB reads");
    const unsigned char* p = page(pgno, level);
    const unsigned n = nodeCount(p, pageSize_);
    if (flagsOf(p) == P_BRANCH) {
        for (unsigned i = 0; i < n; ++i)
            if (!keyNodesOf(childOf(node(p, pageSize_, i)), level + 1, nodes))
                return false;
        return true;
    }
    if (flagsOf(p) != P_LEAF)
        damaged("a page of postings is of no kind a tree holds");
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char* nd = node(p, pageSize_, i);
        if (get<uint16_t>(nd, 6) != KEY_SIZE)
            damaged("a key of postings is " + std::to_string(get<uint16_t>(nd, 6)) + " bytes");
        const uint32_t key = get<uint32_t>(nd, NODE);
        if (key >= nodes.size())
            return false;
        nodes[key] = nd;
    }
    return true;
}

ValueSpread PostingReader::spreadOf(std::span<const unsigned char* const> nodes)
{
    constexpr std::size_t SAMPLED = 1024;
    std::array<uint64_t, 256> counts{};
    uint64_t total = 0;
    std::vector<uint64_t> values;
    // Spaces the sample evenly over the keys: 65536 nodes give a stride of 64 and 1024 visits,
    // while 1500 give a stride of 1 and are all visited. It never comes to 2048 visits.
    const std::size_t stride = std::max<std::size_t>(1, nodes.size() / SAMPLED);
    for (std::size_t i = 0; i < nodes.size(); i += stride) {
        if (!nodes[i])
            continue;
        const uint16_t flags = get<uint16_t>(nodes[i], 4);
        if (!(flags & F_DUPDATA) || (flags & F_SUBDATA))
            continue; // only the values kept inside a node are looked up by the spread
        values.clear();
        valuesOfNode(nodes[i], 0, ~uint64_t{0}, values);
        for (uint64_t v : values)
            ++counts[v >> 56];
        total += values.size();
    }
    ValueSpread spread;
    uint64_t below = 0;
    for (std::size_t b = 0; b < counts.size(); ++b) {
        // Each entry is written before its own count is added, so it covers smaller top bytes
        // only. With two values under byte 0 and six under byte 1, the entries begin 0, 0.25, 1.
        // Without samples the values are taken as evenly spread, which also avoids dividing by
        // zero.
        spread.below[b] = total ? static_cast<float>(below) / static_cast<float>(total) : static_cast<float>(b) / 256;
        below += counts[b];
    }
    return spread;
}

// Gives each key 256 bits in four words, one for each top byte its values may have. A clear bit
// proves that no value has that byte; a set bit proves nothing, since some keys get all bits set.
// A key without a node keeps all its bits clear.
std::vector<uint64_t> PostingReader::topBytesOf(std::span<const unsigned char* const> nodes)
{
    std::vector<uint64_t> bits(nodes.size() * 4, 0);
    std::vector<uint64_t> values;
    for (std::size_t key = 0; key < nodes.size(); ++key) {
        const unsigned char* nd = nodes[key];
        if (!nd)
            continue;
        std::array<uint64_t, 4> held{};
        auto hold = [&held](uint64_t value) {
            const unsigned top = static_cast<unsigned>(value >> 56);
            // Top byte 156 sets bit 28 of word 2, as 156 = 2 * 64 + 28.
            held[top / 64] |= uint64_t{1} << (top % 64);
        };
        const uint16_t flags = get<uint16_t>(nd, 4);
        const unsigned char* p = pageOfNode(nd);
        const unsigned char* data = nd + NODE + KEY_SIZE;
        const uint64_t size = dataSizeOf(nd);
        if (flags & F_SUBDATA) {
            // A bucket large enough for its own tree is not walked; setting every bit means it is
            // never ruled out.
            held.fill(~uint64_t{0});
        } else if ((flags & F_DUPDATA) && !(flags & F_BIGDATA) && size >= HEADER &&
                   static_cast<std::size_t>(data - p) + size <= pageSize_ &&
                   flagsOf(data) == (P_LEAF | P_SUBP | P_LEAF2)) {
            // Most nodes keep their values as a page of fixed-size ones,
            // read here in place: the whole index passes through this.
            const std::span<const unsigned char> fixed = fixedValues(data, size);
            for (std::size_t at = 0; at < fixed.size(); at += VALUE_SIZE)
                hold(get<uint64_t>(fixed.data(), at));
        } else {
            // Single values and small pages of the other form come here. So does a node that
            // failed a bounds test above, which valuesOf then reports as damage.
            values.clear();
            valuesOf(p, nd, 0, ~uint64_t{0}, values, nullptr);
            for (uint64_t v : values)
                hold(v);
        }
        std::copy(held.begin(), held.end(), bits.begin() + static_cast<std::ptrdiff_t>(key * 4));
    }
    return bits;
}

// `nd` must point into the map, as the nodes from keyNodes() do, because its page is worked out
// from its address.
void PostingReader::valuesOfNode(const unsigned char* nd, uint64_t first, uint64_t last, std::vector<uint64_t>& out,
                                 const ValueSpread* spread)
{
    valuesOf(pageOfNode(nd), nd, first, last, out, spread);
}

const unsigned char* PostingReader::pageOfNode(const unsigned char* nd) const
{
    // A node lies within one page, so division finds it: with pages of 4096 bytes, a node 10000
    // bytes into the map is on page 2, which starts at 8192.
    const std::size_t pgno = static_cast<std::size_t>(nd - map_) / pageSize_;
    if (pgno >= mappedPages_)
        damaged("page " + std::to_string(pgno) + " lies past the file's end");
    return map_ + pgno * pageSize_;
}

// Returns true once it has met something above `last`, which tells the callers up the tree to skip
// the remaining siblings; false means the next child may still hold values in range. `low` and
// `high` are the shares of the bucket's values between which this page lies, and are used only
// with a spread.
bool PostingReader::collect(uint64_t pgno, unsigned level, uint64_t first, uint64_t last, std::vector<uint64_t>& out,
                            const ValueSpread* spread, float low, float high)
{
    if (level == LEVELS)
        damaged("a tree of postings is deeper than LMDB reads");
    // Slots of their own, so that the bucket's leaf above stays read.
    const unsigned char* p = page(pgno, LEVELS + level);
    if (flagsOf(p) == (P_LEAF | P_LEAF2))
        return collectFixed(p, pageSize_, first, last, out, spread, low, high);
    if (flagsOf(p) != P_BRANCH)
        damaged("a page of postings is of no kind a tree holds");
    const unsigned n = nodeCount(p, pageSize_);
    // Children before this one hold only values below `first`. Child 0 is entered without
    // comparing its key, which in a branch page carries no meaning.
    for (unsigned i = childFor(p, first, VALUE_SIZE); i < n; ++i) {
        const unsigned char* nd = node(p, pageSize_, i);
        if (i > 0 && integerKey(nd, VALUE_SIZE) > last)
            return true;
        // A child holds the values from its key to the next child's: with
        // the spread, the share of the bucket's values it holds.
        float childLow = low, childHigh = high;
        if (spread) {
            // The first child has no usable key and the last has no following one, so these two
            // keep the limits passed down for the whole page.
            if (i > 0)
                childLow = shareBelow(*spread, integerKey(nd, VALUE_SIZE));
            if (i + 1 < n)
                childHigh = shareBelow(*spread, integerKey(node(p, pageSize_, i + 1), VALUE_SIZE));
        }
        if (collect(childOf(nd), level + 1, first, last, out, spread, childLow, childHigh))
            return true;
    }
    return false;
}

bool PostingReader::collectFixed(const unsigned char* p, std::size_t size, uint64_t first, uint64_t last,
                                 std::vector<uint64_t>& out, const ValueSpread* spread, float low, float high) const
{
    const std::span<const unsigned char> fixed = fixedValues(p, size);
    const std::size_t count = fixed.size() / VALUE_SIZE;
    const unsigned char* values = fixed.data();
    auto value = [values](std::size_t i) { return get<uint64_t>(values, i * VALUE_SIZE); };
    // The first value not below `first`. Where the spread of the values is
    // known, from where it puts `first`, in steps that double, then by halves
    // between the last two: a line or two of the page, where halving all of
    // it from the middle would wait on a line of memory at every step.
    std::size_t lo = 0, hi = count;
    if (spread && count > 0) {
        // The guess decides only where the search starts. Both loops below compare real values, so
        // a poor guess costs steps but cannot change the result.
        const std::size_t expected = expectedIndex(count, first, *spread, low, high);
        std::size_t step = 1;
        if (value(expected) < first) {
            // Everything before `lo` is below `first`; `hi` is the end or not below.
            lo = hi = expected + 1;
            // Suppose the guess is 40 and the answer 47. The probes are 41, 43, 46 and 51; the
            // last is not below `first`, which leaves 47 to 51 for the halving.
            while (hi < count && value(hi) < first) {
                lo = hi + 1;
                hi = lo + step;
                step *= 2;
            }
            // The doubled step may have jumped past the page's last value, and the halving must
            // not read there.
            hi = std::min(hi, count);
        } else {
            // `hi` is not below `first`; `lo` is the start or has one below before it.
            lo = hi = expected;
            // The same search backwards: from a guess of 40 with the answer at 30, the probes are
            // 39, 37, 34 and 29, leaving 30 to 34.
            while (lo > 0 && value(lo - 1) >= first) {
                hi = lo - 1;
                // The indices are unsigned, so a step longer than what is left goes to 0 and does
                // not wrap around.
                lo = hi > step ? hi - step : 0;
                step *= 2;
            }
        }
    }
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (value(mid) < first)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (std::size_t i = lo; i < count; ++i) {
        const uint64_t v = value(i);
        if (v > last)
            return true;
        out.push_back(v);
    }
    return false;
}

std::span<const unsigned char> PostingReader::fixedValues(const unsigned char* p, std::size_t size) const
{
    // Such a page has no table of offsets, yet `lower` still grows by 2 for each value. After the
    // 16-byte header, a `lower` of 36 means (36 - 16) / 2 = 10 values, or 80 bytes.
    const uint16_t lower = get<uint16_t>(p, PAGE_LOWER);
    const std::size_t count = lower >= HEADER ? (lower - HEADER) / 2 : 0;
    if (lower < HEADER || HEADER + count * VALUE_SIZE > size)
        damaged("a page of postings does not hold its values");
    return {p + HEADER, count * VALUE_SIZE};
}

// With a map the result points into it and `slot` is ignored. Without one it points into the
// slot's buffer and holds only until another page is read into that slot, so pages needed together
// must have different slots.
const unsigned char* PostingReader::page(uint64_t pgno, unsigned slot)
{
    if (map_) {
        if (pgno >= mappedPages_)
            damaged("page " + std::to_string(pgno) + " lies past the file's end");
        const unsigned char* p = map_ + pgno * pageSize_;
        if (get<uint64_t>(p, 0) != pgno)
            damaged("page " + std::to_string(pgno) + " says it is page " + std::to_string(get<uint64_t>(p, 0)));
        return p;
    }
    Slot& s = slots_[slot];
    // Successive lookups often pass through the same upper pages, which are then not read again.
    if (s.pgno == pgno)
        return s.bytes.data();
    // Forgotten before the buffer is overwritten: if the read fails midway, the slot must not go
    // on claiming its old page over mixed bytes. The new number is set only after the page has
    // proved to be the right one.
    s.pgno = ~uint64_t{0};
    s.bytes.resize(pageSize_);
    std::size_t done = 0;
    while (done < pageSize_) {
        const ssize_t n =
            ::pread(fd_, s.bytes.data() + done, pageSize_ - done, static_cast<off_t>(pgno * pageSize_ + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw StoreError(StoreErrorKind::IO, std::string("cannot read the index: ") + std::strerror(errno));
        if (n == 0)
            damaged("page " + std::to_string(pgno) + " lies past the file's end");
        done += static_cast<std::size_t>(n);
    }
    if (get<uint64_t>(s.bytes.data(), 0) != pgno)
        damaged("page " + std::to_string(pgno) + " says it is page " +
                std::to_string(get<uint64_t>(s.bytes.data(), 0)));
    s.pgno = pgno;
    return s.bytes.data();
}

// Finds the first child whose key is above `key` and steps back one. With keys 10 and 20 after the
// first child, 15 leads to child 1 and 5 to child 0. Starting at 1 keeps the result from going
// below 0.
unsigned PostingReader::childFor(const unsigned char* p, uint64_t key, uint16_t keySize) const
{
    const unsigned n = nodeCount(p, pageSize_);
    if (n == 0)
        damaged("a branch page has no children");
    // The last child whose first key is at most `key`.
    unsigned lo = 1, hi = n;
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        const unsigned char* nd = node(p, pageSize_, mid);
        if (get<uint16_t>(nd, 6) != keySize)
            damaged("a key of postings is " + std::to_string(get<uint16_t>(nd, 6)) + " bytes");
        if (integerKey(nd, keySize) <= key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - 1;
}

unsigned PostingReader::nodeCount(const unsigned char* p, std::size_t size) const
{
    // These bounds also prove that the table of 2-byte offsets, which ends at `lower`, lies inside
    // the page, so node() can read any index below the count.
    const uint16_t lower = get<uint16_t>(p, PAGE_LOWER), upper = get<uint16_t>(p, PAGE_UPPER);
    if (lower < HEADER || lower > upper || upper > size)
        damaged("a page's bounds are " + std::to_string(lower) + " and " + std::to_string(upper));
    return (lower - HEADER) / 2;
}

const unsigned char* PostingReader::node(const unsigned char* p, std::size_t size, unsigned i) const
{
    const uint16_t off = get<uint16_t>(p, HEADER + 2 * std::size_t{i});
    // The first test must come first: it proves that the header is inside the page, and only then
    // is the key's size read from it. The node's data is not covered; whoever reads it checks
    // that.
    if (off + NODE > size || off + NODE + get<uint16_t>(p, off + 6) > size)
        damaged("a node lies outside its page");
    return p + off;
}

// Always throws. Callers go on as if the condition they tested holds, so this must not be changed
// to return.
void PostingReader::damaged(const std::string& how) const
{
    throw StoreError(StoreErrorKind::IO, "the index is damaged: " + how);
}

} // namespace harklet::server
