// Commands go in chunks so that no single call holds more than a few megabytes or
// outlasts its time-out; a query's lookups are one call, all nodes at once.
#include "server/store/redis/RedisPostingStore.h"

#include "server/store/redis/RedisKeys.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <sstream>
#include <unordered_set>

namespace harklet::server {

namespace {

// Keeps the postings of each hash as one string value in a Redis Cluster and reads them back for
// queries, exports and removals. The constructor reads the slot map, checks the stored fingerprint
// parameters and loads the counts before the other methods can be used. Appending reads list
// lengths, writes at them and hands a failure to undo, which cuts the lists back. Removal and full
// traversal take their hashes from allHashes and pass them in chunks to lookupWithin, which
// queries use too. The writer's totals, postings_ and hashes_, move forward only once the writes
// they describe have succeeded.
constexpr size_t COMMANDS_PER_CALL = 4096;
constexpr const char* REDIS_SCHEME = "redis://";

// Cuts a value back to the length it had before a failed batch (or deletes it).
constexpr const char* TRUNCATE_SCRIPT =
    "local n = tonumber(ARGV[1]) "
    "if redis.call('STRLEN', KEYS[1]) <= n then return 0 end "
    "if n == 0 then redis.call('DEL', KEYS[1]) "
    "else redis.call('SET', KEYS[1], redis.call('GETRANGE', KEYS[1], 0, n - 1)) end "
    "return 1";

// A list of at most ARGV[1] bytes, or its length in bytes (an integer) when longer.
constexpr const char* UP_TO_SCRIPT = "local n = redis.call('STRLEN', KEYS[1]) "
                                     "if n > tonumber(ARGV[1]) then return n end "
                                     "return redis.call('GET', KEYS[1])";

// The stored form is little-endian whatever the host, so machines of either byte order can share
// an index. A posting of 0x0102 becomes the bytes 02 01 followed by zeros.
std::string toBytes(std::span<const Posting> postings)
{
    std::string bytes(postings.size() * sizeof(Posting), '\0');
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes.data(), postings.data(), bytes.size());
    } else {
        for (size_t i = 0; i < postings.size(); ++i)
            for (size_t b = 0; b < sizeof(Posting); ++b)
                bytes[i * sizeof(Posting) + b] = static_cast<char>(postings[i] >> (8 * b));
    }
    return bytes;
}

// Replaces the contents of the caller's vector, so one buffer can serve many lists. Bytes past the
// last whole posting would be dropped silently here, so lookupWithin rejects such lengths before
// it calls.
void fromBytes(std::string_view bytes, std::vector<Posting>& postings)
{
    postings.resize(bytes.size() / sizeof(Posting));
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(postings.data(), bytes.data(), postings.size() * sizeof(Posting));
    } else {
        for (size_t i = 0; i < postings.size(); ++i) {
            Posting value = 0;
            // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended
            // over the higher bytes of the value.
            for (size_t b = 0; b < sizeof(Posting); ++b)
                value |= static_cast<Posting>(static_cast<unsigned char>(bytes[i * sizeof(Posting) + b])) << (8 * b);
            postings[i] = value;
        }
    }
    // Each batch appends its postings ascending; a track indexed again later can
    // land behind higher ones.
    if (!std::is_sorted(postings.begin(), postings.end()))
        std::sort(postings.begin(), postings.end());
}

// The whole text must be a number: "12ms" parses as 12 but stops before the end, so it fails, as
// do empty text and a number too large for long long.
bool parseNumber(std::string_view text, long long& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The length comes from the reply, not from a terminator, because posting bytes may contain zeros.
// The view points into the reply and must not outlive it.
std::string_view replyText(const redisReply& reply) { return std::string_view(reply.str, reply.len); }

} // namespace

bool isRedisStoreAddress(const std::string& address) { return address.starts_with(REDIS_SCHEME); }

// Fills parsed step by step, so after a false return it may hold the seeds and options read before
// the bad item; use it only after true.
bool parseRedisStoreAddress(const std::string& address, RedisStoreAddress& parsed, std::string& error)
{
    parsed = RedisStoreAddress();
    if (!isRedisStoreAddress(address)) {
        error = "a Redis Cluster address starts with redis://";
        return false;
    }
    std::string_view rest = std::string_view(address).substr(std::strlen(REDIS_SCHEME));
    std::string_view query;
    if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    while (!rest.empty()) {
        // Without a comma, substr takes all that is left and the loop ends after this item. A
        // comma at the very end leaves nothing behind it and is accepted.
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        NodeAddress node;
        if (!parseNodeAddress(item, node)) {
            error = "\"" + std::string(item) + "\" is not HOST:PORT in " + address;
            return false;
        }
        parsed.seeds.push_back(node);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (parsed.seeds.empty()) {
        error = "no HOST:PORT in " + address;
        return false;
    }
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const size_t equals = item.find('=');
        long long value = 0;
        const std::string_view name = item.substr(0, equals);
        // The missing '=' has to be tested first, since equals + 1 would otherwise wrap round to 0
        // and the whole item would be parsed as the value. Both options take 1 to 600000, which
        // also keeps the later cast to int in range.
        if (equals == std::string_view::npos || !parseNumber(item.substr(equals + 1), value) || value < 1 ||
            value > 600000 || (name != "timeout_ms" && name != "attempts")) {
            error = "\"" + std::string(item) + "\" is not timeout_ms=N or attempts=N in " + address;
            return false;
        }
        // An option given twice takes its last value.
        if (name == "timeout_ms")
            parsed.options.timeout = std::chrono::milliseconds(value);
        else
            parsed.options.maxAttempts = static_cast<int>(value);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return true;
}

// The order matters: access_ is set before the body runs because putMeta checks it, and the slot
// map is read before the first command is sent.
RedisPostingStore::RedisPostingStore(const std::string& address, const FingerprintParams& params, StoreAccess access)
    : address_(address), access_(access)
{
    RedisStoreAddress parsed;
    std::string error;
    if (!parseRedisStoreAddress(address, parsed, error))
        throw StoreError(StoreErrorKind::IO, error);
    cluster_ = std::make_unique<RedisCluster>(parsed.seeds, parsed.options);
    if (!cluster_->readSlotMap(error))
        throw StoreError(StoreErrorKind::IO, describe() + ": " + error);

    // Stored parameters must match the caller's, or new fingerprints would be compared with lists
    // made differently. With none stored, a reader stops with MISSING, while a writer starts a new
    // index by storing its own.
    const auto stored = getMeta(PARAMS_META_KEY);
    if (stored) {
        const std::string difference = params.compareIndexParams(*stored);
        if (!difference.empty())
            throw StoreError(StoreErrorKind::PARAMS_MISMATCH,
                             describe() + " was made with other fingerprint parameters: " + difference);
    } else if (access == StoreAccess::READ_ONLY) {
        throw StoreError(StoreErrorKind::MISSING, describe() + " holds no index");
    } else {
        putMeta(PARAMS_META_KEY, params.serialiseIndexParams());
    }
    // Only the writer needs these totals, as the base for its next batch; a reader's stay 0, and
    // counts() asks the cluster instead.
    if (access == StoreAccess::READ_WRITE)
        readCounts(postings_, hashes_);
    // The stop-limited lookup's script on every master, by its digest (the same on
    // every node); without it, lookups send the script whole.
    std::vector<Reply> digests;
    // A failure here is not an error for the store: the digest stays empty and lookupWithin takes
    // the path that sends the script text.
    if (cluster_->runOnEach(cluster_->masters(), {"SCRIPT", "LOAD", UP_TO_SCRIPT}, digests, error) &&
        !digests.empty() && digests.front()->type == REDIS_REPLY_STRING)
        upToDigest_ = std::string(replyText(*digests.front()));
}

RedisPostingStore::~RedisPostingStore() = default;

std::string RedisPostingStore::describe() const
{
    const size_t mark = address_.find('?');
    return "Redis cluster " + address_.substr(std::strlen(REDIS_SCHEME), mark == std::string::npos
                                                                             ? std::string::npos
                                                                             : mark - std::strlen(REDIS_SCHEME));
}

// Turns both kinds of failure, a call that did not complete and an error reply to a single
// command, into a StoreError. Callers therefore never find an error reply in the replies they get
// back.
void RedisPostingStore::run(const std::vector<RedisCommand>& commands, std::vector<Reply>& replies,
                            Durability durability, const char* what, Size size) const
{
    // A query must fail fast; copying, indexing and removal move megabytes per call.
    constexpr std::chrono::milliseconds BULK_TIMEOUT{30000};
    std::string error;
    // A bulk call gets at least 30 seconds, and more if the address asks for it: timeout_ms=60000
    // gives it 60. A query keeps exactly the configured time.
    if (!cluster_->run(commands, replies, error, durability,
                       size == Size::BULK ? std::max(BULK_TIMEOUT, cluster_->options().timeout)
                                          : cluster_->options().timeout))
        throw StoreError(StoreErrorKind::IO, describe() + ": " + what + ": " + error);
    for (const Reply& reply : replies)
        if (reply->type == REDIS_REPLY_ERROR)
            throw StoreError(StoreErrorKind::IO, describe() + ": " + what + ": " + std::string(replyText(*reply)));
}

// Both totals travel in one value, so a reader cannot see a new posting count beside an old hash
// count, and sending the command twice does no harm.
RedisCommand RedisPostingStore::countsCommand(uint64_t postings, uint64_t hashes) const
{
    return RedisCommand{{"SET", std::string(COUNTS_KEY), std::to_string(postings) + " " + std::to_string(hashes)}};
}

void RedisPostingStore::readCounts(uint64_t& postings, uint64_t& hashes) const
{
    std::vector<Reply> replies;
    run({RedisCommand{{"GET", std::string(COUNTS_KEY)}}}, replies, Durability::MASTER, "reading the counts",
        Size::QUERY);
    // A missing key gives a reply that is not a string and leaves both counts at zero, as for an
    // index that has just been created.
    postings = hashes = 0;
    if (replies.front()->type == REDIS_REPLY_STRING) {
        std::istringstream text{std::string(replyText(*replies.front()))};
        text >> postings >> hashes;
    }
}

// Works chunk by chunk: read the current lengths, write the new postings at those offsets, then
// compare the lengths Redis answers with those expected. An empty batch sends nothing. On failure
// the whole batch is taken back, including chunks that had already succeeded.
void RedisPostingStore::appendBatch(std::span<const HashPostings> batch)
{
    if (access_ != StoreAccess::READ_WRITE)
        throw StoreError(StoreErrorKind::IO, describe() + " is open for reading only");
    // Two writes of one hash at the same length would overwrite each other.
    std::unordered_set<uint32_t> named;
    // Covers the whole batch before the first command goes out, which is what lets the message say
    // that nothing was written.
    for (const HashPostings& entry : batch)
        if (!named.insert(entry.hash).second)
            throw StoreError(StoreErrorKind::IO, describe() + ": a batch names hash " + std::to_string(entry.hash) +
                                                     " twice (nothing was written)");
    // Lives across chunks, because a failure in a later chunk must also undo the earlier ones.
    std::vector<Written> written;
    // The new totals are built in local copies; undo needs the members unchanged to write the old
    // counts back.
    uint64_t postings = postings_;
    uint64_t hashes = hashes_;
    try {
        for (size_t start = 0; start < batch.size(); start += COMMANDS_PER_CALL) {
            const auto chunk = batch.subspan(start, std::min(COMMANDS_PER_CALL, batch.size() - start));
            std::vector<RedisCommand> commands;
            commands.reserve(chunk.size() + 1);
            for (const HashPostings& entry : chunk)
                commands.push_back(RedisCommand{{"STRLEN", postingKey(entry.hash)}});
            std::vector<Reply> lengths;
            run(commands, lengths, Durability::MASTER, "reading list lengths");

            commands.clear();
            std::vector<long long> expected;
            for (size_t i = 0; i < chunk.size(); ++i) {
                // STRLEN answers 0 for a key that does not exist, so a new hash starts at offset
                // 0. A reply that is not an integer becomes -1 and is reported as damage below.
                const long long length = lengths[i]->type == REDIS_REPLY_INTEGER ? lengths[i]->integer : -1;
                // Appending after a partial posting would misalign everything behind it: at 20
                // bytes, new postings would start 4 bytes into an eight-byte slot.
                if (length < 0 || length % static_cast<long long>(sizeof(Posting)) != 0)
                    throw StoreError(StoreErrorKind::IO, describe() + ": the list of hash " +
                                                             std::to_string(chunk[i].hash) + " is damaged (" +
                                                             std::to_string(length) + " bytes)");
                std::string key = postingKey(chunk[i].hash);
                // Recorded before the write is sent, since a call that fails may still have
                // changed some of its lists.
                written.push_back(Written{key, length});
                // A list of 3 postings is 24 bytes long, so 2 new ones go in at offset 24 and the
                // expected length is 40.
                commands.push_back(
                    RedisCommand{{"SETRANGE", std::move(key), std::to_string(length), toBytes(chunk[i].postings)}});
                expected.push_back(length + static_cast<long long>(chunk[i].postings.size() * sizeof(Posting)));
                postings += chunk[i].postings.size();
                hashes += length == 0 ? 1 : 0;
            }
            // The counts go out once, with the last chunk, when the totals cover the whole batch.
            if (start + chunk.size() == batch.size())
                commands.push_back(countsCommand(postings, hashes));
            std::vector<Reply> replies;
            run(commands, replies, Durability::REPLICATED, "appending postings");
            // SETRANGE answers the length after the write. If another client has made the list
            // longer since STRLEN, the answer exceeds the expected value, for instance 48 instead
            // of 40. The loop stops at expected.size(), so the reply to the counts command is not
            // taken for a length.
            for (size_t i = 0; i < expected.size(); ++i)
                if (replies[i]->type != REDIS_REPLY_INTEGER || replies[i]->integer != expected[i])
                    throw StoreError(StoreErrorKind::IO,
                                     describe() + ": the list of hash " + std::to_string(chunk[i].hash) +
                                         " changed while it was written (is another writer at work?)");
        }
    } catch (const StoreError& failure) {
        // Takes failures from run and from the checks above alike. undo does not return, so the
        // members below are updated only when every chunk has succeeded.
        undo(written, failure.what());
    }
    postings_ = postings;
    hashes_ = hashes;
}

// Always ends in a StoreError, whose text tells the caller whether the batch was taken back or may
// be partly in the index. It needs no knowledge of which writes arrived: the script leaves a list
// alone if it is no longer than its recorded length, and deletes one whose recorded length was 0.
void RedisPostingStore::undo(const std::vector<Written>& written, const std::string& failure)
{
    std::vector<RedisCommand> commands;
    for (const Written& entry : written)
        commands.push_back(RedisCommand{{"EVAL", TRUNCATE_SCRIPT, "1", entry.key, std::to_string(entry.length)}, 3});
    // The members still hold the totals from before the batch, so this puts the old counts back
    // even if the new ones had been stored.
    commands.push_back(countsCommand(postings_, hashes_));
    try {
        for (size_t start = 0; start < commands.size(); start += COMMANDS_PER_CALL) {
            const std::vector<RedisCommand> chunk(
                commands.begin() + static_cast<std::ptrdiff_t>(start),
                commands.begin() + static_cast<std::ptrdiff_t>(std::min(commands.size(), start + COMMANDS_PER_CALL)));
            std::vector<Reply> replies;
            run(chunk, replies, Durability::MASTER, "undoing a failed batch");
        }
    } catch (const StoreError& undoFailure) {
        throw StoreError(StoreErrorKind::IO, std::string(failure) + "; undoing the batch failed too (" +
                                                 undoFailure.what() +
                                                 "), so the index may hold part of it: index those tracks again");
    }
    throw StoreError(StoreErrorKind::IO, failure + " (the batch was not applied)");
}

void RedisPostingStore::lookup(std::span<const uint32_t> hashes, const PostingsCallback& callback) const
{
    lookupWithin(hashes, callback, Size::QUERY);
}

// A list of exactly maxPostings is still delivered; a longer one gets no callback, just like a
// hash that has no list. With a limit of 1000, a list of 8000 bytes is passed on and one of 8008
// is skipped.
void RedisPostingStore::lookupUpTo(std::span<const uint32_t> hashes, uint64_t maxPostings,
                                   const PostingsCallback& callback) const
{
    lookupWithin(hashes, callback, Size::QUERY, maxPostings);
}

// Calls back at most once per distinct hash, in ascending order whatever the order asked for. The
// postings handed over sit in a buffer that the next list overwrites, so a callback must copy what
// it wants to keep.
void RedisPostingStore::lookupWithin(std::span<const uint32_t> hashes, const PostingsCallback& callback, Size size,
                                     std::optional<uint64_t> maxPostings) const
{
    // Replies are matched to hashes by position, so this vector must stay unchanged from building
    // the commands to the last callback.
    std::vector<uint32_t> distinct(hashes.begin(), hashes.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<RedisCommand> commands;
    commands.reserve(distinct.size());
    const std::string maxBytes = maxPostings ? std::to_string(*maxPostings * sizeof(Posting)) : std::string();
    // The script goes by its digest once a node has it; a node that lacks it (new,
    // restarted, promoted) is sent it whole, which it then keeps.
    const auto makeCommands = [&](bool whole) {
        commands.clear();
        for (uint32_t hash : distinct)
            if (maxPostings)
                commands.push_back(RedisCommand{
                    {whole ? "EVAL" : "EVALSHA", whole ? UP_TO_SCRIPT : upToDigest_, "1", postingKey(hash), maxBytes},
                    3});
            else
                commands.push_back(RedisCommand{{"GET", postingKey(hash)}});
    };
    std::vector<Reply> replies;
    std::string error;
    bool sent = false;
    if (maxPostings && !upToDigest_.empty()) {
        makeCommands(false);
        // Calls the cluster directly, because run would throw on the NOSCRIPT reply that has to be
        // noticed here.
        if (!cluster_->run(commands, replies, error, Durability::MASTER, cluster_->options().timeout))
            throw StoreError(StoreErrorKind::IO, describe() + ": looking up postings: " + error);
        // A single NOSCRIPT is enough to send all the commands again with the script text, and the
        // second set of replies is the one used. Other error replies do not cause a second try;
        // they are thrown below.
        sent = std::none_of(replies.begin(), replies.end(), [](const Reply& r) {
            return r->type == REDIS_REPLY_ERROR && replyText(*r).starts_with("NOSCRIPT");
        });
    }
    // Also the normal path for plain GET lookups and for a store without a digest.
    if (!sent) {
        makeCommands(true);
        run(commands, replies, Durability::MASTER, "looking up postings", size);
    }
    std::vector<Posting> postings;
    for (size_t i = 0; i < distinct.size(); ++i) {
        const redisReply& reply = *replies[i];
        // Needed for replies to the digest attempt, which did not pass through run and its check.
        if (reply.type == REDIS_REPLY_ERROR)
            throw StoreError(StoreErrorKind::IO,
                             describe() + ": looking up postings: " + std::string(replyText(reply)));
        // A missing key is answered with nil and an overlong list with an integer, so neither is a
        // string.
        if (reply.type != REDIS_REPLY_STRING || reply.len == 0)
            continue; // none, or stopped
        if (reply.len % sizeof(Posting) != 0)
            throw StoreError(StoreErrorKind::IO, describe() + ": the list of hash " + std::to_string(distinct[i]) +
                                                     " is damaged (" + std::to_string(reply.len) + " bytes)");
        fromBytes(replyText(reply), postings);
        callback(distinct[i], postings);
    }
}

// Walks the keys of the masters one by one, as SCAN covers a single node and has no key to route
// it by. The result is sorted and free of duplicates.
std::vector<uint32_t> RedisPostingStore::allHashes() const
{
    std::vector<uint32_t> hashes;
    for (const NodeAddress& master : cluster_->masters()) {
        std::string cursor = "0";
        // "0" both starts a scan and marks its end, so the test must come after the first call. A
        // page without keys does not end the scan; only the cursor does.
        do {
            Reply reply;
            std::string error;
            if (!cluster_->runOn(master, {"SCAN", cursor, "COUNT", "10000"}, reply, error))
                throw StoreError(StoreErrorKind::IO, describe() + ": listing the keys: " + error);
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2)
                throw StoreError(StoreErrorKind::IO, describe() + ": listing the keys: unexpected SCAN reply");
            // Copied out of the reply, which is gone by the time the next call needs the cursor.
            cursor = std::string(replyText(*reply->element[0]));
            const redisReply* keys = reply->element[1];
            for (size_t i = 0; i < keys->elements; ++i) {
                uint32_t hash = 0;
                // Skips the metadata keys, which live in the same cluster and turn up in the scan
                // too.
                if (parsePostingKey(replyText(*keys->element[i]), hash))
                    hashes.push_back(hash);
            }
        } while (cursor != "0");
    }
    // A key seen on two nodes (a slot that moved during the scan) is visited once.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

// The hashes are collected before the first callback and are sorted, so callbacks come in
// ascending order across chunks as well. A list deleted in the meantime is simply skipped.
void RedisPostingStore::forEach(const PostingsCallback& callback) const
{
    const std::vector<uint32_t> hashes = allHashes();
    for (size_t start = 0; start < hashes.size(); start += COMMANDS_PER_CALL)
        lookupWithin(std::span(hashes).subspan(start, std::min(COMMANDS_PER_CALL, hashes.size() - start)), callback,
                     Size::BULK);
}

// Reads every list, filters it and writes back those that changed. Chunks are finished one at a
// time, so a failure leaves the earlier ones done; a second call finds nothing to remove in them
// and passes them by.
void RedisPostingStore::removeTracks(std::span<const uint32_t> tracks)
{
    if (access_ != StoreAccess::READ_WRITE)
        throw StoreError(StoreErrorKind::IO, describe() + " is open for reading only");
    if (tracks.empty())
        return;
    const std::unordered_set<uint32_t> removed(tracks.begin(), tracks.end());
    const std::vector<uint32_t> hashes = allHashes();
    for (size_t start = 0; start < hashes.size(); start += COMMANDS_PER_CALL) {
        std::vector<RedisCommand> commands;
        // Local copies again, taken anew for each chunk, so a chunk that fails does not alter the
        // members.
        uint64_t postings = postings_;
        uint64_t lists = hashes_;
        lookupWithin(
            std::span(hashes).subspan(start, std::min(COMMANDS_PER_CALL, hashes.size() - start)),
            [&](uint32_t hash, std::span<const Posting> list) {
                std::vector<Posting> kept;
                for (Posting p : list)
                    if (!removed.contains(postingTrack(p)))
                        kept.push_back(p);
                if (kept.size() == list.size())
                    return;
                // If 2 of a list's 5 postings belong to removed tracks, the total drops by 2 and
                // the list count stays; it drops by 1 only when nothing is kept.
                postings -= list.size() - kept.size();
                if (kept.empty()) {
                    --lists;
                    commands.push_back(RedisCommand{{"DEL", postingKey(hash)}});
                } else {
                    // SET replaces the whole value, which is needed because SETRANGE cannot make a
                    // value shorter.
                    commands.push_back(RedisCommand{{"SET", postingKey(hash), toBytes(kept)}});
                }
            },
            Size::BULK);
        if (commands.empty())
            continue;
        commands.push_back(countsCommand(postings, lists));
        std::vector<Reply> replies;
        // Each command sets a list to what it must become, so this chunk can simply be
        // run again should it fail.
        run(commands, replies, Durability::REPLICATED, "removing tracks");
        postings_ = postings;
        hashes_ = lists;
    }
}

// Reads the stored counts and not the members, which a read-only store never fills. The memory
// figure is the sum over the masters and leaves replicas out.
StoreCounts RedisPostingStore::counts() const
{
    StoreCounts counts;
    readCounts(counts.postings, counts.hashes);
    std::vector<Reply> replies;
    std::string error;
    if (!cluster_->runOnEach(cluster_->masters(), {"INFO", "memory"}, replies, error))
        throw StoreError(StoreErrorKind::IO, describe() + ": reading the memory use: " + error);
    for (const Reply& reply : replies) {
        const std::string_view text = replyText(*reply);
        // The colon keeps longer field names such as used_memory_rss from matching.
        constexpr std::string_view FIELD = "used_memory:";
        const size_t at = text.find(FIELD);
        long long bytes = 0;
        if (at != std::string_view::npos) {
            // With the field at 10, its 12 characters end at 22; a '\r' at 29 leaves 7 digits.
            // Without a '\r' the length is huge and substr cuts it to the end of the text.
            const size_t end = text.find('\r', at);
            if (parseNumber(text.substr(at + FIELD.size(), end - at - FIELD.size()), bytes))
                counts.bytes += static_cast<uint64_t>(bytes);
        }
    }
    return counts;
}

// A key that was never set gives nullopt, while a stored empty value comes back as an empty
// string.
std::optional<std::string> RedisPostingStore::getMeta(const std::string& key) const
{
    std::vector<Reply> replies;
    run({RedisCommand{{"GET", metaKey(key)}}}, replies, Durability::MASTER, "reading metadata", Size::QUERY);
    if (replies.front()->type != REDIS_REPLY_STRING)
        return std::nullopt;
    return std::string(replyText(*replies.front()));
}

void RedisPostingStore::putMeta(const std::string& key, const std::string& value)
{
    if (access_ != StoreAccess::READ_WRITE)
        throw StoreError(StoreErrorKind::IO, describe() + " is open for reading only");
    std::vector<Reply> replies;
    run({RedisCommand{{"SET", metaKey(key), value}}}, replies, Durability::REPLICATED, "writing metadata");
}

} // namespace harklet::server
