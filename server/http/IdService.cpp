// Routes on cpp-httplib. Each request runs on one pool thread from routing to
// its log line, so a thread-local note carries what the log line tells
// (owner, result, track, score) from the handler to the logger.
#include "server/http/IdService.h"

#include "server/catalogue/CoverImage.h"
#include "server/catalogue/TagReader.h"
#include "server/http/LinkPages.h"
#include "server/http/ReplyEncoder.h"
#include "server/http/RingtoneExcerpt.h"
#include "server/upload/UploadParser.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace harklet::server {

namespace {

constexpr size_t MAX_RELATED = 50;
constexpr auto INDEX_RETRY = std::chrono::seconds(2);

std::string timestamp()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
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
    return out.empty() ? "-" : out;
}

std::optional<uint32_t> numericId(const httplib::Request& req, size_t group)
{
    if (req.matches.size() <= group)
        return std::nullopt;
    std::string text = req.matches[group].str();
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::string audioType(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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

// What the SMS text says about the song; its page's address follows it.
std::string smsWords(const Track& t)
{
    std::string text = "\"" + t.info.title + "\"";
    if (!t.info.artist.empty())
        text += " by " + t.info.artist;
    return text + ", found with Harklet";
}

} // namespace

namespace {

// What the log line of the request this thread is handling tells.
struct Note {
    std::chrono::steady_clock::time_point start;
    bool active = false;
    std::string owner = "-";
    std::string result;
    std::optional<uint32_t> track;
    std::optional<uint32_t> score;
};

Note& note()
{
    thread_local Note current;
    return current;
}

} // namespace

IdService::IdService(ServiceOptions options, IndexLocation index, FingerprintParams params, LogSink log)
    : options_(std::move(options)), location_(std::move(index)), params_(params), log_(std::move(log)),
      http_(std::make_unique<httplib::Server>())
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (options_.threads == 0)
        options_.threads = std::max(32u, 4 * cores);
    if (options_.matchSlots == 0)
        options_.matchSlots = cores;
    matchPool_ = std::make_unique<MatchPool>(options_.matchSlots, options_.maxWaiting);
    unsigned threads = options_.threads;
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_->set_payload_max_length(MAX_UPLOAD_BYTES);
    http_->set_read_timeout(options_.ioTimeout);
    http_->set_write_timeout(options_.ioTimeout);
    http_->set_keep_alive_timeout(options_.keepAlive.count());
    // A kept connection serves many uploads (the library's default closes it
    // after 5); each close is a moment when a client's next request can meet
    // a socket the server has just shut.
    http_->set_keep_alive_max_count(1000);
    http_->set_tcp_nodelay(true);
    routes();
}

IdService::~IdService() { stop(); }

bool IdService::bind(std::string& error)
{
    errno = 0;
    if (options_.port == 0) {
        int port = http_->bind_to_any_port(options_.host);
        if (port > 0)
            port_ = static_cast<uint16_t>(port);
    } else if (http_->bind_to_port(options_.host, options_.port)) {
        port_ = options_.port;
    }
    if (port_ == 0) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    publicUrl_ = options_.publicUrl;
    if (publicUrl_.empty()) {
        bool anyAddress = options_.host == "0.0.0.0" || options_.host == "::" || options_.host.empty();
        std::string host = anyAddress ? "127.0.0.1" : options_.host;
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        publicUrl_ = "http://" + host + ":" + std::to_string(port_);
    }
    while (!publicUrl_.empty() && publicUrl_.back() == '/')
        publicUrl_.pop_back();
    return true;
}

void IdService::run() { http_->listen_after_bind(); }

void IdService::stop()
{
    if (http_)
        http_->stop();
}

std::shared_ptr<IndexFolder> IdService::index()
{
    std::lock_guard lock(indexMutex_);
    if (index_)
        return index_;
    auto now = std::chrono::steady_clock::now();
    if (lastAttempt_ != std::chrono::steady_clock::time_point{} && now - lastAttempt_ < INDEX_RETRY)
        return nullptr;
    lastAttempt_ = now;
    try {
        index_ = std::make_shared<IndexFolder>(location_, params_, StoreAccess::ReadOnly);
        lastIndexError_.clear();
    } catch (const StoreError& e) {
        if (e.kind() != StoreErrorKind::Missing && lastIndexError_ != e.what())
            log_(std::string("harklet-server: cannot use the index: ") + e.what());
        lastIndexError_ = e.kind() == StoreErrorKind::Missing ? std::string() : e.what();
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
        std::lock_guard lock(indexMutex_);
        error = lastIndexError_;
    }
    if (!idx && !error.empty())
        return "cannot use the index: " + error;
    CatalogueTotals totals;
    if (idx)
        totals = idx->catalogue().totals();
    if (!idx || totals.tracks == 0) {
        std::string how = "no music indexed yet in " + location_.store + ": add some with `harklet-server index";
        if (location_.store != IndexLocation::defaultFolder())
            how += " --store " + location_.store;
        return how + " DIR...`";
    }
    char hours[32];
    std::snprintf(hours, sizeof hours, "%.1f", totals.seconds / 3600.0);
    return std::to_string(totals.tracks) + " tracks, " + hours + " hours, in " + idx->store().describe();
}

void IdService::routes()
{
    using httplib::Request;
    using httplib::Response;
    http_->set_pre_routing_handler([](const Request&, Response&) {
        note() = Note{};
        note().start = std::chrono::steady_clock::now();
        note().active = true;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_->set_logger([this](const Request& req, const Response& res) { writeLog(req, res); });
    http_->set_error_handler([](const Request&, Response& res) {
        if (!res.body.empty())
            return;
        if (res.status == 404)
            res.set_content(LinkPages::notFound(), "text/html; charset=utf-8");
        else if (res.status == 413)
            res.set_content("upload too large: at most " + std::to_string(MAX_UPLOAD_BYTES) + " bytes\n",
                            "text/plain");
        else
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    http_->set_exception_handler([this](const Request& req, Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log_("harklet-server: " + loggable(req.path, 100) + " failed: " + what);
        // A store that cannot answer (a cluster node gone) is "try again".
        res.status = 503;
        note().result = "error";
        res.set_content("the server cannot answer now\n", "text/plain");
    });

    http_->Post(ID_PATH, [this](const Request& q, Response& r) { identify(q, r); });
    http_->Get(R"(/art/(\d{1,10})\.jpg)", [this](const Request& q, Response& r) { albumArt(q, r); });
    http_->Get(R"(/wallpaper/(\d{1,10})\.jpg)", [this](const Request& q, Response& r) { wallpaper(q, r); });
    http_->Get(R"(/song/(\d{1,10}))", [this](const Request& q, Response& r) { fullSongPage(q, r); });
    http_->Get(R"(/audio/(\d{1,10}))", [this](const Request& q, Response& r) { audioFile(q, r); });
    http_->Get(R"(/recommend/(\d{1,10}))", [this](const Request& q, Response& r) { recommendPage(q, r); });
    http_->Get(R"(/ringer/(\d{1,10})/(\d{1,10})\.ogg)", [this](const Request& q, Response& r) { ringtone(q, r); });
    http_->Get("/", [this](const Request& q, Response& r) { statusPage(q, r); });
}

void IdService::writeLog(const httplib::Request& req, const httplib::Response& res)
{
    Note& n = note();
    double ms = 0;
    if (n.active)
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - n.start).count();
    std::string result = n.result.empty() ? std::to_string(res.status) : n.result;
    char tail[64];
    std::snprintf(tail, sizeof tail, " ms=%.1f", ms);
    std::string line = timestamp() + " " + loggable(req.remote_addr, 64) + " " + loggable(req.method, 10) + " " +
                       loggable(req.path, 100) + " owner=" + n.owner + " result=" + result +
                       " track=" + (n.track ? std::to_string(*n.track) : "-") +
                       " score=" + (n.score ? std::to_string(*n.score) : "-") + tail;
    n = Note{};
    log_(line);
}

void IdService::identify(const httplib::Request& req, httplib::Response& res)
{
    Note& n = note();
    n.owner = loggable(req.get_param_value("ownerIdentifier"), 40);
    const auto* bytes = reinterpret_cast<const uint8_t*>(req.body.data());
    UploadResult upload = parseUpload({bytes, req.body.size()});
    if (!upload.ok()) {
        res.status = 400;
        n.result = "bad-upload";
        res.set_content(upload.error + "\n", "text/plain");
        return;
    }
    auto idx = index();
    if (!idx) {
        n.result = "no-index";
        res.set_content(ReplyEncoder::noMatch(), "application/octet-stream");
        return;
    }
    std::optional<MatchDetail> matched =
        matchPool_->run([&] { return idx->matcher().matchDetailed(upload.samples); });
    if (!matched) {
        res.status = 503;
        n.result = "busy";
        res.set_content("the server is busy: try again\n", "text/plain");
        return;
    }
    const MatchDetail& detail = *matched;
    if (detail.best)
        n.score = detail.best->score;
    std::optional<Track> track;
    if (detail.accepted && detail.best)
        track = idx->catalogue().track(detail.best->track);
    if (!track) {
        n.result = "none";
        res.set_content(ReplyEncoder::noMatch(), "application/octet-stream");
        return;
    }
    n.result = "match";
    n.track = track->id;

    const std::string id = std::to_string(track->id);
    const bool cover = !track->info.coverJpeg.empty();
    const int64_t offsetMs = std::max<int64_t>(0, detail.best->offsetMs);
    ReplyFields f;
    f.album = track->info.album;
    f.artist = track->info.artist;
    f.trackTitle = track->info.title;
    f.albumArtUrl = cover ? publicUrl_ + "/art/" + id + ".jpg" : std::string(NO_LINK);
    f.wallpaperUrl = cover ? publicUrl_ + "/wallpaper/" + id + ".jpg" : std::string(NO_LINK);
    f.ringerUrl = publicUrl_ + "/ringer/" + id + "/" + std::to_string(offsetMs) + ".ogg";
    f.smsMessage = ReplyEncoder::smsText(smsWords(*track), publicUrl_ + "/song/" + id);
    f.recommendUrl = idx->catalogue().related(track->id, 1).empty() ? std::string(NO_LINK)
                                                                     : publicUrl_ + "/recommend/" + id;
    f.fullSongUrl = publicUrl_ + "/song/" + id;
    f.trackId = track->id;
    f.score = detail.best->score;
    f.offsetMs = offsetMs;
    res.set_content(ReplyEncoder::encode(f), "application/octet-stream");
}

std::optional<Track> IdService::findTrack(const httplib::Request& req, httplib::Response& res)
{
    auto id = numericId(req, 1);
    auto idx = index();
    note().track = id;
    auto track = id && idx ? idx->catalogue().track(*id) : std::nullopt;
    if (!track)
        res.status = 404;
    return track;
}

void IdService::albumArt(const httplib::Request& req, httplib::Response& res)
{
    auto id = numericId(req, 1);
    auto idx = index();
    note().track = id;
    std::string jpeg = id && idx ? idx->catalogue().cover(*id) : std::string();
    if (jpeg.empty()) {
        res.status = 404;
        return;
    }
    res.set_content(jpeg, "image/jpeg");
}

void IdService::wallpaper(const httplib::Request& req, httplib::Response& res)
{
    auto track = findTrack(req, res);
    if (!track)
        return;
    if (track->info.coverJpeg.empty()) {
        res.status = 404;
        return;
    }
    // From the cover's source at full size when it is still there; the small
    // stored copy, enlarged, when it is not.
    std::vector<std::string> candidates = TagReader::coverCandidates(track->info.path);
    candidates.push_back(track->info.coverJpeg);
    std::string jpeg = CoverImage::makeJpeg(candidates, WALLPAPER_WIDTH, WALLPAPER_HEIGHT, Fit::FILL);
    if (jpeg.empty()) {
        res.status = 404;
        return;
    }
    res.set_content(jpeg, "image/jpeg");
}

void IdService::fullSongPage(const httplib::Request& req, httplib::Response& res)
{
    auto track = findTrack(req, res);
    if (!track)
        return;
    res.set_content(LinkPages::fullSong(*track), "text/html; charset=utf-8");
}

void IdService::recommendPage(const httplib::Request& req, httplib::Response& res)
{
    auto track = findTrack(req, res);
    if (!track)
        return;
    res.set_content(LinkPages::recommend(*track, index()->catalogue().related(track->id, MAX_RELATED)),
                    "text/html; charset=utf-8");
}

void IdService::audioFile(const httplib::Request& req, httplib::Response& res)
{
    auto track = findTrack(req, res);
    if (!track)
        return;
    std::error_code ec;
    uintmax_t size = fs::file_size(track->info.path, ec);
    auto file = ec ? nullptr : std::make_shared<std::ifstream>(track->info.path, std::ios::binary);
    if (!file || !*file) {
        res.status = 404;
        return;
    }
    res.set_content_provider(static_cast<size_t>(size), audioType(track->info.path),
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buffer[64 * 1024];
                                 file->clear();
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 file->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                                 std::streamsize n = file->gcount();
                                 if (n <= 0)
                                     return false;
                                 sink.write(buffer, static_cast<size_t>(n));
                                 return true;
                             });
}

void IdService::ringtone(const httplib::Request& req, httplib::Response& res)
{
    auto track = findTrack(req, res);
    if (!track)
        return;
    std::string fromText = req.matches.size() > 2 ? req.matches[2].str() : "0";
    int64_t fromMs = 0;
    std::from_chars(fromText.data(), fromText.data() + fromText.size(), fromMs);
    Ringtone ringtone = RingtoneExcerpt::make(track->info.path, fromMs);
    if (!ringtone.error.empty()) {
        note().result = "no-ringtone";
        res.status = 404;
        res.set_content(ringtone.error + "\n", "text/plain");
        return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"ringtone-" + std::to_string(track->id) + ".ogg\"");
    res.set_content(ringtone.ogg, "audio/ogg");
}

void IdService::statusPage(const httplib::Request&, httplib::Response& res)
{
    res.set_content("harklet-server " HARKLET_VERSION ": " + describeIndex() + "\n", "text/plain; charset=utf-8");
}

} // namespace harklet::server
