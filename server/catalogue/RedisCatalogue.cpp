// Keys under "harklet:{catalogue}:" (one slot): next (the last id given), t:ID
// (a track's record), ids (every id), paths (path -> id), artist:NAME and
// album:NAME (ids), g:ID (the other members of the group ID leads), totals
// (COMPLETE tracks and their seconds), cover:SHA1 (a cover's JPEG), coverrefs
// (cover -> tracks using it), unreferenced (covers to delete), version,
// meta:KEY. A reply's reads of its track (the record, its cover, whether it has
// related tracks) are one script, so one round trip.
#include "server/catalogue/RedisCatalogue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace harklet::server {

namespace {

// Redis Cluster hashes only the part in braces, so these keys share a slot and one script may
// touch them all. The scripts get this prefix as ARGV[1] and build their key names from it; both
// sides must agree on the names after it.
constexpr const char* PREFIX = "harklet:{catalogue}:";
// Bounds the commands stamps() sends in one call: 10000 tracks are read as 4096, 4096 and 1808.
constexpr size_t COMMANDS_PER_CALL = 4096;
// For the reads in stamps(), which grow with the catalogue.
constexpr std::chrono::milliseconds BULK_TIMEOUT{60000};
// How often a reader asks whether another process changed the catalogue.
constexpr std::chrono::milliseconds VERSION_CHECK{500};

// Gives "harklet:{catalogue}:ids" for "ids"; trackKey(7) gives "harklet:{catalogue}:t:7", the name
// the scripts build as p .. 't:' .. id.
std::string key(const std::string& name) { return PREFIX + name; }
std::string trackKey(uint32_t id) { return key("t:" + std::to_string(id)); }
// 17 significant digits bring a double back exactly when it is read again; std::to_string would
// cut it to six decimals.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Shared by the scripts: a track's record in the order readRecord expects,
// and the removal of a track with everything that refers to it.
constexpr const char* LIBRARY = R"lua(
local p = ARGV[1]
local FIELDS = {'group', 'state', 'path', 'size', 'mtime', 'duration', 'title', 'artist', 'album', 'cover'}
local function record(id)
  return redis.call('HMGET', p .. 't:' .. id, unpack(FIELDS))
end
-- The lookups that lead to a new track.
local function enter(id, path, artist, album, cover)
  redis.call('HSET', p .. 'paths', path, id)
  redis.call('SADD', p .. 'ids', id)
  if artist ~= '' then redis.call('SADD', p .. 'artist:' .. artist, id) end
  if album ~= '' then redis.call('SADD', p .. 'album:' .. album, id) end
  if cover ~= '' then
    redis.call('HINCRBY', p .. 'coverrefs', cover, 1)
    redis.call('SREM', p .. 'unreferenced', cover)
  end
end
-- Whether related() would give any: the sets are walked in steps until one
-- member is COMPLETE and of another group, so that a reply does not read every
-- record of a large artist or album.
local function has_related(id)
  local me = redis.call('HMGET', p .. 't:' .. id, 'artist', 'album', 'group')
  if not me[3] then return false end
  local function any(set)
    local cursor = '0'
    repeat
      local step = redis.call('SSCAN', set, cursor, 'COUNT', 64)
      cursor = step[1]
      for _, other in ipairs(step[2]) do
        local o = redis.call('HMGET', p .. 't:' .. other, 'state', 'group')
        if o[1] == '1' and o[2] ~= me[3] then return true end
      end
    until cursor == '0'
    return false
  end
  return (me[1] ~= '' and any(p .. 'artist:' .. me[1])) or (me[2] ~= '' and any(p .. 'album:' .. me[2]))
end
-- COMPLETE tracks by the same artist or on the same album, not of id's group,
-- ordered by artist, album, title: flat, each id followed by its record.
local function related(id, limit)
  local me = redis.call('HMGET', p .. 't:' .. id, 'artist', 'album', 'group')
  if not me[3] then return {} end
  local seen, rows = {}, {}
  local function consider(set)
    for _, other in ipairs(redis.call('SMEMBERS', set)) do
      if not seen[other] then
        seen[other] = true
        local r = record(other)
        if r[2] == '1' and r[1] ~= me[3] then table.insert(rows, {tonumber(other), r}) end
      end
    end
  end
  if me[1] ~= '' then consider(p .. 'artist:' .. me[1]) end
  if me[2] ~= '' then consider(p .. 'album:' .. me[2]) end
  table.sort(rows, function(a, b)
    for _, f in ipairs({8, 9, 7}) do
      if a[2][f] ~= b[2][f] then return a[2][f] < b[2][f] end
    end
    return a[1] < b[1]
  end)
  local out = {}
  for i = 1, math.min(#rows, limit) do
    table.insert(out, rows[i][1])
    for _, v in ipairs(rows[i][2]) do table.insert(out, v) end
  end
  return out
end
-- A cover stored under the SHA-1 of its bytes; its name, or '' for none.
local function store_cover(jpeg)
  if jpeg == '' then return '' end
  local name = redis.sha1hex(jpeg)
  redis.call('SET', p .. 'cover:' .. name, jpeg)
  return name
end
local function drop(id)
  id = tonumber(id)
  local k = p .. 't:' .. id
  local t = redis.call('HMGET', k, 'path', 'artist', 'album', 'state', 'duration', 'group', 'cover')
  if not t[1] then return end
  if redis.call('HGET', p .. 'paths', t[1]) == tostring(id) then redis.call('HDEL', p .. 'paths', t[1]) end
  if t[2] ~= '' then redis.call('SREM', p .. 'artist:' .. t[2], id) end
  if t[3] ~= '' then redis.call('SREM', p .. 'album:' .. t[3], id) end
  if t[4] == '1' then
    redis.call('HINCRBY', p .. 'totals', 'tracks', -1)
    redis.call('HINCRBYFLOAT', p .. 'totals', 'seconds', -tonumber(t[5]))
  end
  if t[7] ~= '' and redis.call('HINCRBY', p .. 'coverrefs', t[7], -1) <= 0 then
    redis.call('HDEL', p .. 'coverrefs', t[7])
    redis.call('SADD', p .. 'unreferenced', t[7])
  end
  local group = tonumber(t[6])
  if group == id then
    -- A group keeps going under its next member when its first one leaves.
    local members = redis.call('SMEMBERS', p .. 'g:' .. id)
    redis.call('DEL', p .. 'g:' .. id)
    if #members > 0 then
      local lead = nil
      for _, m in ipairs(members) do
        m = tonumber(m)
        if not lead or m < lead then lead = m end
      end
      for _, m in ipairs(members) do
        redis.call('HSET', p .. 't:' .. m, 'group', lead)
        if tonumber(m) ~= lead then redis.call('SADD', p .. 'g:' .. lead, m) end
      end
    end
  else
    redis.call('SREM', p .. 'g:' .. group, id)
  end
  redis.call('SREM', p .. 'ids', id)
  redis.call('DEL', k)
end
)lua";

// ARGV: prefix, path, size, mtime, duration, title, artist, album, cover JPEG.
constexpr const char* ADD_PENDING = R"lua(
local old = redis.call('HGET', p .. 'paths', ARGV[2])
if old then drop(old) end
local cover = store_cover(ARGV[9])
local id = redis.call('INCR', p .. 'next')
if id > 4294967295 then return redis.error_reply('no track ids left') end
redis.call('HSET', p .. 't:' .. id, 'path', ARGV[2], 'size', ARGV[3], 'mtime', ARGV[4], 'duration', ARGV[5],
  'title', ARGV[6], 'artist', ARGV[7], 'album', ARGV[8], 'cover', cover, 'group', id, 'state', 0)
enter(id, ARGV[2], ARGV[7], ARGV[8], cover)
redis.call('INCR', p .. 'version')
return id
)lua";

// ARGV: prefix, id, group, state, path, size, mtime, duration, title, artist, album, cover JPEG.
constexpr const char* RESTORE = R"lua(
local id = tonumber(ARGV[2])
drop(id)
local old = redis.call('HGET', p .. 'paths', ARGV[5])
if old then drop(old) end
local cover = store_cover(ARGV[12])
redis.call('HSET', p .. 't:' .. id, 'group', ARGV[3], 'state', ARGV[4], 'path', ARGV[5], 'size', ARGV[6],
  'mtime', ARGV[7], 'duration', ARGV[8], 'title', ARGV[9], 'artist', ARGV[10], 'album', ARGV[11], 'cover', cover)
enter(id, ARGV[5], ARGV[10], ARGV[11], cover)
if tonumber(ARGV[3]) ~= id then redis.call('SADD', p .. 'g:' .. ARGV[3], id) end
if ARGV[4] == '1' then
  redis.call('HINCRBY', p .. 'totals', 'tracks', 1)
  redis.call('HINCRBYFLOAT', p .. 'totals', 'seconds', ARGV[8])
end
if tonumber(redis.call('GET', p .. 'next') or '0') < id then redis.call('SET', p .. 'next', id) end
redis.call('INCR', p .. 'version')
return 0
)lua";

// ARGV: prefix, ids...
constexpr const char* MARK_COMPLETE = R"lua(
for i = 2, #ARGV do
  local k = p .. 't:' .. ARGV[i]
  local t = redis.call('HMGET', k, 'state', 'duration')
  if t[1] == '0' then
    redis.call('HSET', k, 'state', 1)
    redis.call('HINCRBY', p .. 'totals', 'tracks', 1)
    redis.call('HINCRBYFLOAT', p .. 'totals', 'seconds', t[2])
  end
end
redis.call('INCR', p .. 'version')
return 0
)lua";

// ARGV: prefix. The totals count COMPLETE tracks only, so they are deleted outright, and
// MARK_COMPLETE builds them up again from nothing. Groups, covers and ids stay as they are.
constexpr const char* MARK_ALL_PENDING = R"lua(
local ids = redis.call('SMEMBERS', p .. 'ids')
for _, id in ipairs(ids) do redis.call('HSET', p .. 't:' .. id, 'state', 0) end
redis.call('DEL', p .. 'totals')
redis.call('INCR', p .. 'version')
return #ids
)lua";

// ARGV: prefix, id, group.
constexpr const char* SET_GROUP = R"lua(
local k = p .. 't:' .. ARGV[2]
local old = redis.call('HGET', k, 'group')
if not old then return 0 end
if old ~= ARGV[2] then redis.call('SREM', p .. 'g:' .. old, ARGV[2]) end
redis.call('HSET', k, 'group', ARGV[3])
if ARGV[3] ~= ARGV[2] then redis.call('SADD', p .. 'g:' .. ARGV[3], ARGV[2]) end
redis.call('INCR', p .. 'version')
return 1
)lua";

// ARGV: prefix, ids...
constexpr const char* REMOVE = R"lua(
for i = 2, #ARGV do drop(ARGV[i]) end
redis.call('INCR', p .. 'version')
return 0
)lua";

// ARGV: prefix. Deletes the covers that no track uses any more.
constexpr const char* PRUNE_COVERS = R"lua(
for _, c in ipairs(redis.call('SMEMBERS', p .. 'unreferenced')) do
  if not redis.call('HGET', p .. 'coverrefs', c) then redis.call('DEL', p .. 'cover:' .. c) end
end
redis.call('DEL', p .. 'unreferenced')
return 0
)lua";

// ARGV: prefix, id. The record, the cover's JPEG, then 1 when the track has
// related ones (as has_related() tells), 0 otherwise; nil for no such track.
constexpr const char* TRACK = R"lua(
local r = record(ARGV[2])
if not r[3] then return nil end
local jpeg = ''
if r[10] ~= '' then jpeg = redis.call('GET', p .. 'cover:' .. r[10]) or '' end
table.insert(r, jpeg)
table.insert(r, has_related(ARGV[2]) and 1 or 0)
return r
)lua";

// ARGV: prefix, id, limit.
constexpr const char* RELATED = "return related(ARGV[2], tonumber(ARGV[3]))";

// ARGV: prefix, id.
constexpr const char* HAS_RELATED = "return has_related(ARGV[2]) and 1 or 0";

// ARGV: prefix, id. A track's cover JPEG, or nil.
constexpr const char* COVER = R"lua(
local name = redis.call('HGET', p .. 't:' .. ARGV[2], 'cover')
if not name or name == '' then return nil end
return redis.call('GET', p .. 'cover:' .. name)
)lua";

// Must equal the length of FIELDS in LIBRARY and the number of elements readRecord() takes. The
// positions of everything behind a record in a reply are counted from it.
constexpr size_t RECORD_FIELDS = 10;

// Built with the reply's length, because a cover's JPEG holds zero bytes. A nil reply, such as a
// missing field, gives an empty string.
std::string text(const redisReply& reply)
{
    return reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS ? std::string(reply.str, reply.len)
                                                                                : std::string();
}

// Numbers come in two forms: a script's return value or a count as an integer reply, a hash field
// or a plain key as text. Nil and text that is no number give 0, since from_chars then leaves the
// value alone.
int64_t integer(const redisReply& reply)
{
    if (reply.type == REDIS_REPLY_INTEGER)
        return reply.integer;
    int64_t value = 0;
    const std::string t = text(reply);
    std::from_chars(t.data(), t.data() + t.size(), value);
    return value;
}

double real(const redisReply& reply)
{
    const std::string t = text(reply);
    return t.empty() ? 0.0 : std::strtod(t.c_str(), nullptr);
}

// The fields of LIBRARY's record() from element `at` on; `cover` gets the cover's name.
Track readRecord(uint32_t id, const redisReply& array, size_t at, std::string& cover)
{
    // The caller has checked that ten elements follow `at`. Their order is that of FIELDS in
    // LIBRARY, so a field added there must be added here at the same place.
    redisReply* const* f = array.element + at;
    Track t;
    t.id = id;
    t.group = static_cast<uint32_t>(integer(*f[0]));
    // The scripts write 1 for COMPLETE and 0 for PENDING; anything else counts as PENDING.
    t.state = text(*f[1]) == "1" ? TrackState::COMPLETE : TrackState::PENDING;
    t.info.path = text(*f[2]);
    t.info.size = integer(*f[3]);
    t.info.mtime = integer(*f[4]);
    t.info.durationSeconds = real(*f[5]);
    t.info.title = text(*f[6]);
    t.info.artist = text(*f[7]);
    t.info.album = text(*f[8]);
    cover = text(*f[9]);
    return t;
}

// The tracks related() gives, flat from element `at` on.
std::vector<Track> readRelated(const redisReply& r, size_t at)
{
    std::vector<Track> out;
    // Each row takes 11 elements, the id and its record: the first id is at 0, its record at 1 to
    // 10, the next id at 11. A reply that is no array gives no tracks, and an incomplete last row
    // is left out.
    for (; r.type == REDIS_REPLY_ARRAY && at + 1 + RECORD_FIELDS <= r.elements; at += 1 + RECORD_FIELDS) {
        std::string cover;
        // The cover's name is dropped here, so these tracks have an empty coverJpeg even when they
        // have a cover.
        out.push_back(readRecord(static_cast<uint32_t>(integer(*r.element[at])), r, at + 1, cover));
    }
    return out;
}

// Whether a track has related ones, read with the track, for the hasRelated(id)
// that follows on the same thread; read in the same script, so as current as
// the track.
struct Prefetched {
    // Tells apart several catalogues used on one thread; null when there is nothing to hand out.
    const RedisCatalogue* owner = nullptr;
    uint32_t id = 0;
    std::chrono::steady_clock::time_point at;
    bool hasRelated = false;
};
// One answer per thread needs no lock; the thread's next track() overwrites it.
thread_local Prefetched prefetched;
// Bounds the age of an answer that was left unused, for example when a thread reads a track and
// asks about the same one much later.
constexpr std::chrono::milliseconds PREFETCH_LIFE{1000};

} // namespace

RedisCatalogue::RedisCatalogue(RedisCluster& cluster, std::string name) : cluster_(cluster), name_(std::move(name)) {}

std::string RedisCatalogue::describe() const { return "the catalogue in " + name_; }

// Sends the commands and turns each kind of failure into a CatalogueError: a call that failed as a
// whole, and an error reply to a single command. `what` names the task in the message, as in "the
// catalogue in X: reading a track: ...". Callers rely on one reply per command, in the same order.
// Writes in this class pass REPLICATED, reads MASTER.
std::vector<Reply> RedisCatalogue::run(const std::vector<RedisCommand>& commands, Durability durability,
                                       const char* what, std::optional<std::chrono::milliseconds> timeout) const
{
    std::vector<Reply> replies;
    std::string error;
    if (!cluster_.run(commands, replies, error, durability, timeout))
        throw CatalogueError(describe() + ": " + what + ": " + error);
    // One error reply fails the whole call, though the other commands in it may have taken effect.
    for (const Reply& reply : replies)
        if (reply->type == REDIS_REPLY_ERROR)
            throw CatalogueError(describe() + ": " + what + ": " + std::string(reply->str, reply->len));
    return replies;
}

// Puts LIBRARY in front of the body, so that every script can use its functions and `p`. Redis
// runs a script without letting other commands in between, so no reader sees a track half added or
// half removed.
Reply RedisCatalogue::script(const char* body, std::vector<std::string> args, Durability durability,
                             const char* what) const
{
    RedisCommand command;
    // The "1" announces one key, which serves to find the slot; the scripts take their names from
    // ARGV instead. PREFIX becomes ARGV[1], so the first of `args` is ARGV[2]. keyIndex 3 is the
    // place of that key in this list.
    command.args = {"EVAL", std::string(LIBRARY) + body, "1", key("next"), PREFIX};
    command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    command.keyIndex = 3;
    return std::move(run({command}, durability, what).front());
}

uint32_t RedisCatalogue::addPending(const TrackInfo& info)
{
    // The script drops an older track of the same path first, then takes the next id from the
    // `next` counter. The order of the arguments must match the list above ADD_PENDING, and the
    // cover's bytes travel along as the last one.
    const Reply id = script(ADD_PENDING,
                            {info.path, std::to_string(info.size), std::to_string(info.mtime),
                             number(info.durationSeconds), info.title, info.artist, info.album, info.coverJpeg},
                            Durability::REPLICATED, "adding a track");
    return static_cast<uint32_t>(integer(*id));
}

// The script first drops whatever holds this id or this path, so copying the same track twice does
// not count it twice. It also raises `next` to at least this id, so that a later addPending()
// cannot give the id out again.
void RedisCatalogue::restore(const Track& track)
{
    const TrackInfo& info = track.info;
    script(RESTORE,
           {std::to_string(track.id), std::to_string(track.group), track.state == TrackState::COMPLETE ? "1" : "0",
            info.path, std::to_string(info.size), std::to_string(info.mtime), number(info.durationSeconds), info.title,
            info.artist, info.album, info.coverJpeg},
           Durability::REPLICATED, "copying a track");
    forgetGroups(track.id);
}

// Only a record whose state is 0 is changed and added to the totals, so repeated, completed or
// unknown ids do no harm. No cached group needs dropping, because groupOf() does not cache the
// absence of a group.
void RedisCatalogue::markComplete(const std::vector<uint32_t>& ids)
{
    std::vector<std::string> args;
    for (uint32_t id : ids)
        args.push_back(std::to_string(id));
    script(MARK_COMPLETE, std::move(args), Durability::REPLICATED, "completing tracks");
}

// A group's set holds its members but not the leading track: moving track 7 from its own group to
// 3 writes group 3 into its record and adds 7 to g:3. An unknown id changes nothing.
void RedisCatalogue::setGroup(uint32_t id, uint32_t group)
{
    script(SET_GROUP, {std::to_string(id), std::to_string(group)}, Durability::REPLICATED, "grouping a track");
    forgetGroups(id);
}

void RedisCatalogue::remove(uint32_t id)
{
    script(REMOVE, {std::to_string(id)}, Durability::REPLICATED, "removing a track");
    // Clears every cached group, since removing a leading track changes others too: when 3 leaves
    // members 5 and 9, both get group 5 and g:5 holds 9.
    forgetGroups(std::nullopt);
}

// Looks only at names that drop() put into `unreferenced`, and checks `coverrefs` again before
// deleting. A cover taken up by a new track in the meantime has left that set in enter().
void RedisCatalogue::pruneCovers() { script(PRUNE_COVERS, {}, Durability::REPLICATED, "deleting unused covers"); }

uint64_t RedisCatalogue::markAllPending()
{
    const Reply count = script(MARK_ALL_PENDING, {}, Durability::REPLICATED, "marking tracks for indexing again");
    // After this no track has a group to give, so no cached answer may stay.
    forgetGroups(std::nullopt);
    return static_cast<uint64_t>(integer(*count));
}

// One script brings the whole answer: elements 0 to 9 are the record, 10 is the cover's JPEG, 11
// tells whether there are related tracks. An unknown id gives nil, which is no array and so no
// track.
std::optional<Track> RedisCatalogue::track(uint32_t id) const
{
    const Reply r = script(TRACK, {std::to_string(id)}, Durability::MASTER, "reading a track");
    if (r->type != REDIS_REPLY_ARRAY || r->elements < RECORD_FIELDS + 1)
        return std::nullopt;
    std::string cover;
    Track t = readRecord(id, *r, 0, cover);
    t.info.coverJpeg = text(*r->element[RECORD_FIELDS]);
    // The reply that reads this track asks next whether it has related ones.
    const bool hasRelated = r->elements > RECORD_FIELDS + 1 && integer(*r->element[RECORD_FIELDS + 1]) == 1;
    prefetched = Prefetched{this, id, std::chrono::steady_clock::now(), hasRelated};
    return t;
}

// A missing set counts as 0, so an empty catalogue needs no special case.
bool RedisCatalogue::hasTracks() const
{
    return integer(*run({RedisCommand{{"SCARD", key("ids")}}}, Durability::MASTER, "counting tracks").front()) > 0;
}

// Reads the ids first, then their records in batches. Other processes may change the catalogue
// between the calls, so the list is no snapshot of a single moment.
std::vector<FileStamp> RedisCatalogue::stamps() const
{
    const auto ids = run({RedisCommand{{"SMEMBERS", key("ids")}}}, Durability::MASTER, "listing tracks", BULK_TIMEOUT);
    std::vector<uint32_t> sorted;
    for (size_t i = 0; i < ids.front()->elements; ++i)
        sorted.push_back(static_cast<uint32_t>(integer(*ids.front()->element[i])));
    // SMEMBERS gives no order; sorting makes the stamps come out by ascending id.
    std::sort(sorted.begin(), sorted.end());
    std::vector<FileStamp> out;
    for (size_t at = 0; at < sorted.size(); at += COMMANDS_PER_CALL) {
        const size_t end = std::min(sorted.size(), at + COMMANDS_PER_CALL);
        std::vector<RedisCommand> reads;
        for (size_t i = at; i < end; ++i)
            reads.push_back(RedisCommand{{"HMGET", trackKey(sorted[i]), "path", "size", "mtime", "state"}});
        const auto rows = run(reads, Durability::MASTER, "listing tracks", BULK_TIMEOUT);
        for (size_t i = at; i < end; ++i) {
            const redisReply& row = *rows[i - at];
            // HMGET on a deleted key still gives an array of four, all nil, so only the type of
            // the path shows that the track is gone.
            if (row.type != REDIS_REPLY_ARRAY || row.elements != 4 || row.element[0]->type != REDIS_REPLY_STRING)
                continue; // removed meanwhile
            out.push_back({sorted[i], text(*row.element[0]), integer(*row.element[1]), integer(*row.element[2]),
                           text(*row.element[3]) == "1" ? TrackState::COMPLETE : TrackState::PENDING});
        }
    }
    return out;
}

bool RedisCatalogue::hasRelated(uint32_t id) const
{
    // Takes the answer that track() left on this thread, if it is for this catalogue and id and
    // less than a second old.
    if (prefetched.owner == this && prefetched.id == id &&
        std::chrono::steady_clock::now() - prefetched.at < PREFETCH_LIFE) {
        // The answer serves once; a second call for the same id asks the cluster again.
        prefetched.owner = nullptr;
        return prefetched.hasRelated;
    }
    return integer(*script(HAS_RELATED, {std::to_string(id)}, Durability::MASTER, "reading related tracks")) == 1;
}

// The script filters and orders the candidates and cuts the list to `limit` itself, so no more
// rows than that cross the network. An unknown id gives an empty list.
std::vector<Track> RedisCatalogue::related(uint32_t id, size_t limit) const
{
    const Reply r =
        script(RELATED, {std::to_string(id), std::to_string(limit)}, Durability::MASTER, "reading related tracks");
    return readRelated(*r, 0);
}

// Empty for an unknown track as well as for one without a cover, since both come back as nil.
std::string RedisCatalogue::cover(uint32_t id) const
{
    return text(*script(COVER, {std::to_string(id)}, Durability::MASTER, "reading a cover"));
}

CatalogueTotals RedisCatalogue::totals() const
{
    const auto r =
        run({RedisCommand{{"HMGET", key("totals"), "tracks", "seconds"}}, RedisCommand{{"HLEN", key("coverrefs")}}},
            Durability::MASTER, "reading the totals");
    CatalogueTotals totals;
    if (r[0]->type == REDIS_REPLY_ARRAY && r[0]->elements == 2) {
        // A negative count would turn into a huge unsigned one. The seconds are added and taken
        // off as floating-point numbers, so rounding may leave them slightly below 0 when the last
        // track goes.
        totals.tracks = static_cast<uint64_t>(std::max<int64_t>(0, integer(*r[0]->element[0])));
        totals.seconds = std::max(0.0, real(*r[0]->element[1]));
    }
    // `coverrefs` has one field per cover in use, so two tracks sharing a cover count as one.
    totals.covers = static_cast<uint64_t>(integer(*r[1]));
    return totals;
}

// The scripts that change tracks raise this counter, pruneCovers() and putMeta() do not. It reads
// as 0 before the first change.
uint64_t RedisCatalogue::version() const
{
    return static_cast<uint64_t>(
        integer(*run({RedisCommand{{"GET", key("version")}}}, Durability::MASTER, "reading the version").front()));
}

// With an id only that entry goes, without one the whole cache.
void RedisCatalogue::forgetGroups(std::optional<uint32_t> id) const
{
    std::lock_guard lock(mutex_);
    if (id)
        groups_.erase(*id);
    else
        groups_.clear();
    // Counted for a single id too: a groupOf() that is reading at this moment then sees that its
    // answer may be old and does not store it.
    ++groupsForgotten_;
}

// Answers from the cache when it can, after asking at most once per VERSION_CHECK whether the
// catalogue has changed. On a miss it reads the record and caches the group only if nothing was
// forgotten in the meantime.
std::optional<uint32_t> RedisCatalogue::groupOf(uint32_t id) const
{
    uint64_t forgotten = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - versionChecked_ >= VERSION_CHECK) {
            versionChecked_ = now;
            const uint64_t v = version();
            // This process's own writes move the version as well, so they also empty the cache at
            // the next check. The clearing is done in place because forgetGroups() takes mutex_
            // itself.
            if (v != version_) {
                groups_.clear();
                ++groupsForgotten_;
            }
            version_ = v;
        }
        if (auto it = groups_.find(id); it != groups_.end())
            return it->second;
        // Noted under the lock, before the read, to be compared after it.
        forgotten = groupsForgotten_;
    }
    // Read without the lock, so that the other match threads' cached answers
    // do not wait for this round trip.
    const auto r =
        run({RedisCommand{{"HMGET", trackKey(id), "state", "group"}}}, Durability::MASTER, "reading a track's group");
    const redisReply& row = *r.front();
    // Unknown and PENDING tracks are left out of the cache, so that a track is found as soon as it
    // becomes COMPLETE.
    if (row.type != REDIS_REPLY_ARRAY || row.elements != 2 || text(*row.element[0]) != "1")
        return std::nullopt;
    const auto group = static_cast<uint32_t>(integer(*row.element[1]));
    std::lock_guard lock(mutex_);
    // What was read before the cache was last emptied may be out of date.
    if (groupsForgotten_ == forgotten)
        groups_.emplace(id, group);
    return group;
}

std::optional<std::string> RedisCatalogue::getMeta(const std::string& name) const
{
    const auto r = run({RedisCommand{{"GET", key("meta:" + name)}}}, Durability::MASTER, "reading metadata");
    // A nil reply means the key was never set; a stored empty string comes back as an empty value,
    // not as none.
    if (r.front()->type != REDIS_REPLY_STRING)
        return std::nullopt;
    return text(*r.front());
}

void RedisCatalogue::putMeta(const std::string& name, const std::string& value)
{
    // A plain SET that leaves the version alone, as cached groups do not depend on these values.
    run({RedisCommand{{"SET", key("meta:" + name), value}}}, Durability::REPLICATED, "writing metadata");
}

// Only calls `work`: each script within it runs undivided, but when `work` throws, the changes it
// has already made stay.
void RedisCatalogue::transaction(const std::function<void()>& work) { work(); }

} // namespace harklet::server
