// Routes on the event-driven HttpServer. Each request's work runs on one pool
// thread from start to answer, so a thread-local note gathers what the log
// line tells (owner, result, track, score) and goes back with the answer.
#include "server/http/IdService.h"

#include "server/catalogue/CoverImage.h"
#include "server/catalogue/TagReader.h"
#include "server/http/ByteRange.h"
#include "server/http/IndexedFile.h"
#include "server/http/LinkPages.h"
#include "server/http/MemoryRelease.h"
#include "server/http/ReplyEncoder.h"
#include "server/http/RingtoneExcerpt.h"
#include "server/upload/UploadParser.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace harklet::server {

namespace {

// Turns each HTTP request into a job: the network thread matches method and path to a route,
// queues the route's work on one of two pools, and the job fills a response and hands it to the
// reply. Handlers reach the index through one shared pointer guarded by a mutex, opened on first
// need, and resolve a numeric id to a track before touching a file. Reply links are built from the
// public address that binding sets without a lock, so binding must come before serving. The
// constants cap the related tracks on a page, the wallpaper cache and how often a failed index
// opening is repeated.
constexpr size_t MAX_RELATED = 50;
// Wallpapers kept made (about 20 KB each), the most recently asked for.
constexpr size_t WALLPAPERS_KEPT = 64;
// For this long after a failed opening, index() answers null without touching the store, so a
// burst of requests does not become a burst of openings.
constexpr auto INDEX_RETRY = std::chrono::seconds(2);

std::string timestamp()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps only the part below one second: 1700000000123 ms since the epoch gives
    // 123.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r fills the caller's own struct; gmtime would hand back a static buffer that threads
    // share.
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

// Request texts go into the log only as visible ASCII, capped, so that no
// request can forge or break a log line.
std::string loggable(std::string_view text, size_t cap)
{
    std::string out;
    for (char c : text.substr(0, cap))
        out += (c > 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > cap)
        out += "...";
    // An empty text becomes "-", which keeps the number of fields in a line constant.
    return out.empty() ? "-" : out;
}

// Chooses the media type by the file name's extension alone, in any letter case; the contents are
// not looked at. An unlisted extension gets the generic binary type.
std::string audioType(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".mp3")
        return "audio/mpeg";
    if (ext == ".flac")
        return "audio/flac";
    if (ext == ".opus")
        return "audio/ogg; codecs=opus";
    if (ext == ".ogg" || ext == ".oga")
        return "audio/ogg";
    if (ext == ".wav")
        return "audio/wav";
    return "application/octet-stream";
}

// A picture beside the track that is a symbolic link may point anywhere on
// this machine; then the wallpaper is made from the stored copy alone.
bool linkedPictureBeside(const std::string& trackPath)
{
    // The error_code overloads report failure through ec instead of throwing, so a folder that
    // cannot be listed ends the loop at once.
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(trackPath).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // is_symlink looks at the entry itself, not at what it points to. One linked picture in
        // the folder is enough, whatever its base name.
        if ((ext == ".jpg" || ext == ".jpeg" || ext == ".png") && it->is_symlink(ec))
            return true;
    }
    return false;
}

// What the SMS text says about the song; its page's address follows it.
std::string smsWords(const Track& t)
{
    // Gives for example: "Blue" by Ann, found with Harklet. Without an artist the "by" part is
    // left out.
    std::string text = "\"" + t.info.title + "\"";
    if (!t.info.artist.empty())
        text += " by " + t.info.artist;
    return text + ", found with Harklet";
}

} // namespace

namespace {

// What the log line of the request this thread is handling tells.
struct Note {
    // "-" is the log's sign for no value; owner stays so on routes other than identification. An
    // empty result makes dispatch() write the status code in its place.
    std::string owner = "-";
    std::string result;
    std::optional<uint32_t> track;
    std::optional<uint32_t> score;
};

// Each thread has its own Note, which outlives a single job because pool threads are reused. That
// is why dispatch() resets it both before the work and after reading it.
Note& note()
{
    thread_local Note current;
    return current;
}

} // namespace

unsigned usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. Under a mask that allows 2 of 16 CPUs this gives 2, where
    // the hardware count could give 16.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

IdService::IdService(ServiceOptions options, IndexLocation index, FingerprintParams params, LogSink log)
    : options_(std::move(options)), location_(std::move(index)), params_(params), log_(std::move(log))
{
    if (options_.threads == 0)
        options_.threads = usableCpus();
    // Replaces whatever body limit the caller set, so the limit the server applies is the one
    // errorPage() names in its 413 text.
    options_.limits.bodyBytes = MAX_UPLOAD_BYTES;
    // The callbacks use the pools, which are created further down. That works because requests are
    // served only inside run(), after construction.
    http_ = std::make_unique<HttpServer>(
        options_.limits,
        [this](HttpRequest&& req, HttpServer::Reply reply) { dispatch(std::move(req), std::move(reply)); },
        [this](int status) { return errorPage(status); },
        [this](const HttpRequest& req, const HttpResponse& res, double ms) { writeLog(req, res, ms); });
    // A match's working memory (its votes: megabytes on a large index) is
    // freed when it ends, but stays with the allocator until handed back;
    // the index file's pages that matches mapped are let go at the same
    // times (they stay in the page cache).
    const auto afterJob = [this](bool idle) {
        // A false return ends the step here, leaving the mapped pages alone after this job.
        if (!releaseFreeMemory(idle))
            return;
        // Reads index_ directly instead of calling index(), so cleaning up never opens an index.
        // The pointer is copied under the lock and used after it, so requests asking for the index
        // do not wait while pages are dropped.
        std::shared_ptr<IndexFolder> idx;
        {
            std::lock_guard lock(indexMutex_);
            idx = index_;
        }
        if (idx)
            idx->store().dropMappedPages();
    };
    // Both pools get the full thread count and their own waiting limit: with 4 threads and 64
    // waiting, 8 threads run and each pool queues separately.
    matchPool_ = std::make_unique<MatchPool>(options_.threads, options_.maxWaiting, afterJob);
    workPool_ = std::make_unique<MatchPool>(options_.threads, options_.maxWaiting, afterJob);
}

// Queued jobs hold replies, and those must be gone before the HttpServer is destroyed. The pools
// are members declared after http_, so they are destroyed before it.
IdService::~IdService() { stop(); }

bool IdService::bind(std::string& error)
{
    if (!http_->bind(options_.host, options_.port, error))
        return false;
    // Read back from the server because the configured port may be 0, meaning any free one.
    port_ = http_->port();
    publicUrl_ = options_.publicUrl;
    if (publicUrl_.empty()) {
        // A wildcard address is good for listening but not for a link, so the loopback address
        // stands in for it.
        bool anyAddress = options_.host == "0.0.0.0" || options_.host == "::" || options_.host.empty();
        std::string host = anyAddress ? "127.0.0.1" : options_.host;
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        publicUrl_ = "http://" + host + ":" + std::to_string(port_);
    }
    // The paths appended later begin with a slash, so one kept here would give "//art/7.jpg".
    while (!publicUrl_.empty() && publicUrl_.back() == '/')
        publicUrl_.pop_back();
    return true;
}

void IdService::run() { http_->run(); }

void IdService::stop()
{
    if (http_)
        http_->stop();
}

// The lock is held while the index opens, so one thread does the opening and others wait for its
// outcome. Once opened, the index is kept for the life of the service and not opened again.
std::shared_ptr<IndexFolder> IdService::index()
{
    std::lock_guard lock(indexMutex_);
    if (index_)
        return index_;
    auto now = std::chrono::steady_clock::now();
    // The default time point means "not tried yet". It is tested separately because a steady clock
    // may have started less than two seconds ago, which would otherwise block the very first
    // attempt.
    if (lastAttempt_ != std::chrono::steady_clock::time_point{} && now - lastAttempt_ < INDEX_RETRY)
        return nullptr;
    // Set before the attempt, so a failure that throws also starts the waiting time.
    lastAttempt_ = now;
    try {
        index_ = std::make_shared<IndexFolder>(location_, params_, StoreAccess::READ_ONLY);
        lastIndexError_.clear();
    } catch (const StoreError& e) {
        // A missing store is the ordinary state before the first indexing: it is not logged and
        // clears the error, which lets identify() tell it from a broken index. Other errors are
        // logged once and again only when their text changes, not at every retry. The sink runs
        // with indexMutex_ held, so it must not call describeIndex().
        if (e.kind() != StoreErrorKind::MISSING && lastIndexError_ != e.what())
            log_(std::string("harklet-server: cannot use the index: ") + e.what());
        lastIndexError_ = e.kind() == StoreErrorKind::MISSING ? std::string() : e.what();
    } catch (const CatalogueError& e) {
        if (lastIndexError_ != e.what())
            log_(std::string("harklet-server: cannot use the index: ") + e.what());
        lastIndexError_ = e.what();
    }
    return index_;
}

std::string IdService::describeIndex()
{
    auto idx = index();
    std::string error;
    {
        // index() has released the mutex by now; it is not recursive, so the two must not be
        // nested.
        std::lock_guard lock(indexMutex_);
        error = lastIndexError_;
    }
    if (!idx && !error.empty())
        return "cannot use the index: " + error;
    CatalogueTotals totals;
    if (idx)
        totals = idx->catalogue().totals();
    // An index that opens but holds no tracks gets the same advice as one that does not exist.
    if (!idx || totals.tracks == 0) {
        std::string how = "no music indexed yet in " + location_.store + ": add some with `harklet-server index";
        // The option is added only for a folder other than the default, so the printed command
        // works on the store this server reads.
        if (location_.store != IndexLocation::defaultFolder())
            how += " --store " + location_.store;
        return how + " DIR...`";
    }
    char hours[32];
    // Seconds to hours with one decimal: 5400 seconds print as 1.5.
    std::snprintf(hours, sizeof hours, "%.1f", totals.seconds / 3600.0);
    return std::to_string(totals.tracks) + " tracks, " + hours + " hours, in " + idx->store().describe();
}

// Runs on the network thread for requests refused there and on pool threads for failed work, so it
// reads only options that stay unchanged after construction. A status without a text of its own
// gets its number as the body.
HttpResponse IdService::errorPage(int status)
{
    HttpResponse res;
    res.status = status;
    switch (status) {
    case 404:
        res.contentType = "text/html; charset=utf-8";
        res.body = LinkPages::notFound();
        break;
    case 413: res.body = "upload too large: at most " + std::to_string(MAX_UPLOAD_BYTES) + " bytes\n"; break;
    case 431:
        res.body = "request headers too large: at most " + std::to_string(options_.limits.headerBytes) +
                   " bytes in at most " + std::to_string(options_.limits.headerFields) + " fields\n";
        break;
    case 408: res.body = "the request came too slowly\n"; break;
    case 400: res.body = "malformed request\n"; break;
    default: res.body = std::to_string(status) + "\n";
    }
    return res;
}

namespace {

// The id in a path PREFIX + digits + SUFFIX; the digits' end when `rest` is given.
bool routeMatches(std::string_view path, std::string_view prefix, std::string_view suffix, std::optional<uint32_t>& id)
{
    // The extra 1 demands at least one digit. Checking the length first also keeps prefix and
    // suffix from overlapping and keeps the second substr in range.
    if (path.size() < prefix.size() + suffix.size() + 1 || path.substr(0, prefix.size()) != prefix ||
        path.substr(path.size() - suffix.size()) != suffix)
        return false;
    std::string_view digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Ten digits are enough for the largest 32-bit id, 4294967295, and cannot overflow the 64-bit
    // value below.
    if (digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Zero and numbers above 32 bits still match the route but carry no id, so the route's own
    // handler answers 404. Leading zeros are accepted: 007 is track 7.
    id = value == 0 || value > UINT32_MAX ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(value));
    return true;
}

} // namespace

void IdService::dispatch(HttpRequest&& req, HttpServer::Reply reply)
{
    // Each route's work, run on a pool thread from start to answer.
    std::function<void(const HttpRequest&, HttpResponse&)> work;
    std::optional<uint32_t> id;
    const bool get = req.method == "GET" || req.method == "HEAD";
    // Refers into req, so it must not be read once req has been moved into the job.
    const std::string& path = req.path;
    bool upload = false;
    if (req.method == "POST" && path == ID_PATH) {
        upload = true;
        work = [this](const HttpRequest& q, HttpResponse& r) { identify(q, r); };
    } else if (get && routeMatches(path, "/art/", ".jpg", id)) {
        work = [this, id](const HttpRequest&, HttpResponse& r) { albumArt(id, r); };
    } else if (get && routeMatches(path, "/wallpaper/", ".jpg", id)) {
        work = [this, id](const HttpRequest&, HttpResponse& r) { wallpaper(id, r); };
    } else if (get && routeMatches(path, "/song/", "", id)) {
        work = [this, id](const HttpRequest&, HttpResponse& r) { fullSongPage(id, r); };
    } else if (get && routeMatches(path, "/audio/", "", id)) {
        work = [this, id](const HttpRequest& q, HttpResponse& r) { audioFile(id, q, r); };
    } else if (get && routeMatches(path, "/recommend/", "", id)) {
        work = [this, id](const HttpRequest&, HttpResponse& r) { recommendPage(id, r); };
    } else if (get && path.rfind("/ringer/", 0) == 0) {
        // 8 is the length of "/ringer/", so the search finds the slash after the id. In
        // /ringer/12/34500.ogg it is at position 10, and the two halves checked are "/ringer/12"
        // and "/34500.ogg".
        size_t slash = path.find('/', 8);
        std::optional<uint32_t> from;
        if (slash != std::string::npos && routeMatches(path.substr(0, slash), "/ringer/", "", id) &&
            routeMatches(path.substr(slash), "/", ".ogg", from)) {
            // The offset is parsed again because routeMatches() gives no value for 0, which is a
            // valid start. Here `from` only proves that the text is one to ten digits, which fit
            // in 64 bits; the 4 taken off the end is the length of ".ogg".
            int64_t fromMs = 0;
            std::from_chars(path.data() + slash + 1, path.data() + path.size() - 4, fromMs);
            work = [this, id, fromMs](const HttpRequest&, HttpResponse& r) { ringtone(id, fromMs, r); };
        }
    } else if (get && path == "/") {
        work = [this](const HttpRequest&, HttpResponse& r) { statusPage(r); };
    }
    // Answered on the network thread without a queue. This also covers a known path with the wrong
    // method, such as POST to /song/7.
    if (!work) {
        HttpResponse res = errorPage(404);
        return reply(std::move(res));
    }
    // The reply is copied, not moved, so the caller still holds one to answer with if the pool
    // refuses the job.
    auto job = [this, req = std::move(req), reply, work = std::move(work)] {
        HttpResponse res;
        note() = Note{};
        try {
            work(req, res);
        } catch (const std::exception& e) {
            log_("harklet-server: " + loggable(req.path, 100) + " failed: " + e.what());
            // A store that cannot answer (a cluster node gone) is "try again".
            res = HttpResponse{};
            res.status = 503;
            note().result = "error";
            res.body = "the server cannot answer now\n";
        }
        // A handler may set just a status and leave the page to this step. One that wrote its own
        // body, as for a 416 or a failed ringtone, keeps it.
        if (res.status >= 400 && res.body.empty() && !res.file)
            res = HttpResponse{errorPage(res.status)};
        Note& n = note();
        // The note must travel inside the response, since the logger may run on another thread,
        // where this thread's Note cannot be seen.
        res.note = "owner=" + n.owner + " result=" + (n.result.empty() ? std::to_string(res.status) : n.result) +
                   " track=" + (n.track ? std::to_string(*n.track) : "-") +
                   " score=" + (n.score ? std::to_string(*n.score) : "-");
        n = Note{};
        reply(std::move(res));
    };
    // Matches wait for a match thread; everything else, for a work thread,
    // so that pictures and ringtones never hold up an identification.
    if (!(upload ? matchPool_ : workPool_)->submit(std::move(job))) {
        HttpResponse res;
        res.status = 503;
        res.body = "the server is busy: try again\n";
        res.note = "owner=- result=busy track=- score=-";
        reply(std::move(res));
    }
}

void IdService::writeLog(const HttpRequest& req, const HttpResponse& res, double ms)
{
    char tail[64];
    std::snprintf(tail, sizeof tail, " ms=%.1f", ms);
    // The note is empty for answers made without a job, such as the 404 for an unknown route; the
    // same four fields are then filled in from the status.
    std::string fields =
        res.note.empty() ? "owner=- result=" + std::to_string(res.status) + " track=- score=-" : res.note;
    log_(timestamp() + " " + loggable(req.remoteAddress, 64) + " " + loggable(req.method, 10) + " " +
         loggable(req.path, 100) + " " + fields + tail);
}

void IdService::identify(const HttpRequest& req, HttpResponse& res)
{
    Note& n = note();
    // Cleaned here because writeLog() adds the finished note to the line as it is.
    n.owner = loggable(req.param("ownerIdentifier"), 40);
    res.contentType = "application/octet-stream";
    const auto* bytes = reinterpret_cast<const uint8_t*>(req.body.data());
    UploadResult upload = parseUpload({bytes, req.body.size()});
    if (!upload.ok()) {
        res.status = 400;
        n.result = "bad-upload";
        res.contentType = "text/plain";
        res.body = upload.error + "\n";
        return;
    }
    auto idx = index();
    if (!idx) {
        n.result = "no-index";
        // index() returns null both for a missing index and for one that failed to open; only the
        // error text tells them apart.
        bool unusable;
        {
            std::lock_guard lock(indexMutex_);
            unusable = !lastIndexError_.empty();
        }
        // Nothing indexed yet is a truthful "no match"; an index that is
        // there but cannot be opened is "try again", never a false "no match".
        if (unusable) {
            res.status = 503;
            res.contentType = "text/plain";
            res.body = "the index cannot be used now: try again\n";
        } else {
            res.body = ReplyEncoder::noMatch();
        }
        return;
    }
    const MatchDetail detail = idx->matcher().matchDetailed(upload.samples);
    // Noted before acceptance is decided, so the log also shows the score of a candidate that was
    // turned down.
    if (detail.best)
        n.score = detail.best->score;
    std::optional<Track> track;
    if (detail.accepted && detail.best)
        track = idx->catalogue().track(detail.best->track);
    // Also reached when the match was accepted but the catalogue no longer has that track.
    if (!track) {
        n.result = "none";
        res.body = ReplyEncoder::noMatch();
        return;
    }
    n.result = "match";
    n.track = track->id;

    const std::string id = std::to_string(track->id);
    // The art and wallpaper routes answer 404 for a track without a stored cover, so their links
    // are offered only when there is one.
    const bool cover = !track->info.coverJpeg.empty();
    // A negative offset becomes 0, because the ringer route accepts digits only: a link ending in
    // /-120.ogg would get a 404.
    const int64_t offsetMs = std::max<int64_t>(0, detail.best->offsetMs);
    ReplyFields f;
    f.album = track->info.album;
    f.artist = track->info.artist;
    f.trackTitle = track->info.title;
    f.albumArtUrl = cover ? publicUrl_ + "/art/" + id + ".jpg" : std::string(NO_LINK);
    f.wallpaperUrl = cover ? publicUrl_ + "/wallpaper/" + id + ".jpg" : std::string(NO_LINK);
    f.ringerUrl = publicUrl_ + "/ringer/" + id + "/" + std::to_string(offsetMs) + ".ogg";
    f.smsMessage = ReplyEncoder::smsText(smsWords(*track), publicUrl_ + "/song/" + id);
    f.recommendUrl = idx->catalogue().hasRelated(track->id) ? publicUrl_ + "/recommend/" + id : std::string(NO_LINK);
    f.fullSongUrl = publicUrl_ + "/song/" + id;
    f.trackId = track->id;
    f.score = detail.best->score;
    f.offsetMs = offsetMs;
    res.body = ReplyEncoder::encode(f);
}

std::optional<Track> IdService::findTrack(std::optional<uint32_t> id, HttpResponse& res)
{
    auto idx = index();
    // Noted before the lookup, so the log names the id asked for even when no such track exists.
    note().track = id;
    auto track = id && idx ? idx->catalogue().track(*id) : std::nullopt;
    if (!track)
        res.status = 404;
    return track;
}

void IdService::albumArt(std::optional<uint32_t> id, HttpResponse& res)
{
    auto idx = index();
    note().track = id;
    std::string jpeg = id && idx ? idx->catalogue().cover(*id) : std::string();
    // An unknown track, a track without a cover and an unavailable index all end here as 404.
    if (jpeg.empty()) {
        res.status = 404;
        return;
    }
    res.contentType = "image/jpeg";
    res.body = std::move(jpeg);
}

std::string IdService::cachedWallpaper(const Track& track)
{
    {
        std::lock_guard lock(wallpaperMutex_);
        // Size and time are part of the key: a track indexed again after its file changed misses
        // its old picture, which then ages out of the list.
        for (auto it = wallpapers_.begin(); it != wallpapers_.end(); ++it)
            if (it->track == track.id && it->size == track.info.size && it->mtime == track.info.mtime) {
                // splice relinks the node without copying it, so the iterator is still valid for
                // the return below.
                wallpapers_.splice(wallpapers_.begin(), wallpapers_, it);
                return it->jpeg;
            }
    }
    // From the cover's source at full size when the track is still the
    // indexed file; the small stored copy, enlarged, when it is not.
    std::vector<std::string> candidates;
    // The picture is made without the lock, so one slow image does not hold up requests for cached
    // ones. Two threads may therefore make the same wallpaper at once and both add it; lookups
    // take the first.
    if (IndexedFile file = IndexedFile::open(track.info); file.ok() && !linkedPictureBeside(track.info.path))
        candidates = TagReader::coverCandidates(track.info.path);
    candidates.push_back(track.info.coverJpeg);
    std::string jpeg = CoverImage::makeJpeg(candidates, WALLPAPER_WIDTH, WALLPAPER_HEIGHT, Fit::FILL);
    // A failure is not kept, so the next request tries again.
    if (jpeg.empty())
        return jpeg;
    std::lock_guard lock(wallpaperMutex_);
    wallpapers_.push_front({track.id, track.info.size, track.info.mtime, jpeg});
    // Each insertion adds one entry, so removing one restores the limit: 65 becomes 64. The last
    // is the one asked for longest ago.
    if (wallpapers_.size() > WALLPAPERS_KEPT)
        wallpapers_.pop_back();
    return jpeg;
}

void IdService::wallpaper(std::optional<uint32_t> id, HttpResponse& res)
{
    auto track = findTrack(id, res);
    if (!track)
        return;
    // Without a stored cover the music file is not searched for pictures, in step with identify(),
    // which offers no wallpaper link then.
    std::string jpeg = track->info.coverJpeg.empty() ? std::string() : cachedWallpaper(*track);
    if (jpeg.empty()) {
        res.status = 404;
        return;
    }
    res.contentType = "image/jpeg";
    res.body = std::move(jpeg);
}

void IdService::fullSongPage(std::optional<uint32_t> id, HttpResponse& res)
{
    auto track = findTrack(id, res);
    if (!track)
        return;
    res.contentType = "text/html; charset=utf-8";
    res.body = LinkPages::fullSong(*track);
}

void IdService::recommendPage(std::optional<uint32_t> id, HttpResponse& res)
{
    auto track = findTrack(id, res);
    if (!track)
        return;
    res.contentType = "text/html; charset=utf-8";
    // index() cannot be null here: findTrack() has just found a track in it, and an opened index
    // is not let go while the service lives.
    res.body = LinkPages::recommend(*track, index()->catalogue().related(track->id, MAX_RELATED));
}

void IdService::audioFile(std::optional<uint32_t> id, const HttpRequest& req, HttpResponse& res)
{
    auto track = findTrack(id, res);
    if (!track)
        return;
    IndexedFile file = IndexedFile::open(track->info);
    if (!file.ok()) {
        res.status = 404;
        return;
    }
    const uint64_t size = static_cast<uint64_t>(track->info.size);
    res.contentType = audioType(track->info.path);
    // Added before the range is parsed, so that partial, whole and refused answers all carry it.
    res.headers.emplace_back("Accept-Ranges", "bytes");
    ByteRange range = parseRange(req.header("Range"), size);
    if (range.kind == ByteRange::Unsatisfiable) {
        res.status = 416;
        res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        res.body = "range not satisfiable: the file has " + std::to_string(size) + " bytes\n";
        return;
    }
    res.fileOffset = 0;
    res.fileLength = size;
    if (range.kind == ByteRange::One) {
        res.status = 206;
        res.fileOffset = range.first;
        // Both ends are inclusive: first 100 and last 199 give a length of 100 and the header
        // "bytes 100-199/SIZE".
        res.fileLength = range.last - range.first + 1;
        res.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(size));
    }
    // Passes the descriptor on to the response, which has to keep it open until the network thread
    // has sent the stretch, long after this method returns.
    res.file = file.release();
}

void IdService::ringtone(std::optional<uint32_t> id, int64_t fromMs, HttpResponse& res)
{
    auto track = findTrack(id, res);
    if (!track)
        return;
    IndexedFile file = IndexedFile::open(track->info);
    // Read through the descriptor checked just now, not the path, which may
    // be pointed elsewhere in between.
    Ringtone ringtone = file.ok() ? RingtoneExcerpt::make(file.procPath(), fromMs)
                                  : Ringtone{{}, "the track is no longer the file that was indexed"};
    // An empty error text is the sign of success, for the excerpt as for the file check before it.
    if (!ringtone.error.empty()) {
        note().result = "no-ringtone";
        res.status = 404;
        res.body = ringtone.error + "\n";
        return;
    }
    // The file name uses the numeric id, so no quotes or line breaks from a title can get into the
    // header.
    res.headers.emplace_back("Content-Disposition",
                             "attachment; filename=\"ringtone-" + std::to_string(track->id) + ".ogg\"");
    res.contentType = "audio/ogg";
    res.body = std::move(ringtone.ogg);
}

void IdService::statusPage(HttpResponse& res)
{
    res.contentType = "text/plain; charset=utf-8";
    // HARKLET_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    res.body = "harklet-server " HARKLET_VERSION ": " + describeIndex() + "\n";
}

} // namespace harklet::server
