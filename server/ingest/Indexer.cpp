// Analysis threads take files in the scan's order and hand results to the
// calling thread in that same order, whatever order they finish in; that
// thread alone writes the catalogue and the store. Track ids, duplicate
// groups and postings then depend only on the files, not on thread timing.
#include "server/ingest/Indexer.h"

#include "server/audio/Decoder.h"
#include "server/catalogue/CoverImage.h"
#include "server/catalogue/TagReader.h"
#include "server/ingest/PendingPostings.h"
#include "server/match/Matcher.h"
#include "server/store/PostingBatch.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

namespace harklet::server {

namespace {

// Near-duplicate check: windows of a query's length at these points of a new
// track; it joins a group when at least two of them (or its only one) match
// that group's tracks.
constexpr double WINDOW_SECONDS = 11.0;
constexpr double WINDOW_POINTS[] = {0.2, 0.5, 0.8};
constexpr double MIN_WINDOW_SECONDS = 3.0;

// Runs `analyse` for items 0 .. count-1 on `threads` threads and hands the
// results out in item order, whatever order they finish in. A thread takes
// an item only within `2 x threads` of the next one handed out, so memory
// stays flat however far the consumer falls behind; the next item is always
// within that window, so the consumer never waits on a thread that waits.
template <typename Result>
class InOrderQueue {
public:
    InOrderQueue(size_t count, unsigned threads, std::function<Result(size_t)> analyse)
        : count_(count), window_(2 * static_cast<size_t>(threads)), analyse_(std::move(analyse))
    {
        for (unsigned t = 0; t < threads; ++t)
            threads_.emplace_back([this] { work(); });
    }

    // Stops the threads after the items they hold, then joins them.
    ~InOrderQueue()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    InOrderQueue(const InOrderQueue&) = delete;
    InOrderQueue& operator=(const InOrderQueue&) = delete;

    // The next item's result; nullopt after the last.
    std::optional<Result> next()
    {
        std::unique_lock lock(mutex_);
        if (handedOut_ == count_)
            return std::nullopt;
        changed_.wait(lock, [&] { return done_.count(handedOut_) != 0; });
        auto it = done_.find(handedOut_);
        Result r = std::move(it->second);
        done_.erase(it);
        ++handedOut_;
        changed_.notify_all();
        return r;
    }

private:
    void work()
    {
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || taken_ == count_ || taken_ < handedOut_ + window_; });
                if (stopping_ || taken_ == count_)
                    return;
                i = taken_++;
            }
            Result r = analyse_(i);
            std::lock_guard lock(mutex_);
            done_.emplace(i, std::move(r));
            changed_.notify_all();
        }
    }

    const size_t count_;
    const size_t window_;
    const std::function<Result(size_t)> analyse_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<size_t, Result> done_; // finished, not yet handed out
    size_t taken_ = 0;
    size_t handedOut_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The cores this process may run on: its affinity mask, which taskset and
// container limits narrow, not every core of the machine.
unsigned usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

std::string IndexerReport::summary() const
{
    double rate = wallSeconds > 0 ? audioSeconds / wallSeconds : 0;
    char head[200];
    std::snprintf(head, sizeof head,
                  "indexed %llu file%s (%.1f h of audio) in %.1f s, %.0fx real time (%.0fx per core)",
                  static_cast<unsigned long long>(indexed), indexed == 1 ? "" : "s", audioSeconds / 3600.0, wallSeconds,
                  rate, workers ? rate / workers : rate);
    std::string out = head;
    auto part = [&](uint64_t n, const char* what) {
        if (n)
            out += "; " + std::to_string(n) + " " + what;
    };
    part(unchanged, "unchanged");
    part(dropped, "dropped (gone)");
    part(failed, "could not be read");
    part(duplicates, "grouped with a duplicate");
    part(cleanedUp, "left unfinished before, redone");
    return out;
}

struct Indexer::Analysed {
    FoundFile file;
    std::string error;
    TrackInfo info;
    std::vector<Landmark> landmarks;
    std::vector<std::vector<float>> windows;
};

Indexer::Indexer(IndexFolder& index, const FingerprintParams& params, IndexerOptions options)
    : index_(index), params_(params), options_(options)
{
    if (options_.workers == 0)
        options_.workers = usableCores();
}

Indexer::Analysed Indexer::analyse(const FoundFile& file) const
{
    Analysed a;
    a.file = file;
    DecodeResult decoded = Decoder::decodeFile(file.path);
    if (!decoded.ok()) {
        a.error = decoded.error;
        return a;
    }
    if (decoded.samples.empty()) {
        a.error = "no sound in the file";
        return a;
    }
    a.landmarks = fingerprint(decoded.samples, FingerprintMode::INDEX, params_);
    const size_t rate = params_.sampleRate;
    const size_t length = std::min(decoded.samples.size(), static_cast<size_t>(WINDOW_SECONDS * rate));
    if (decoded.samples.size() >= static_cast<size_t>(MIN_WINDOW_SECONDS * rate)) {
        if (length == decoded.samples.size()) {
            a.windows.push_back(decoded.samples);
        } else {
            for (double point : WINDOW_POINTS) {
                size_t start = static_cast<size_t>(point * static_cast<double>(decoded.samples.size() - length));
                a.windows.emplace_back(decoded.samples.begin() + static_cast<std::ptrdiff_t>(start),
                                       decoded.samples.begin() + static_cast<std::ptrdiff_t>(start + length));
            }
        }
    }
    TrackTags tags = TagReader::read(file.path);
    a.info.path = file.path;
    a.info.size = file.size;
    a.info.mtime = file.mtime;
    a.info.durationSeconds = static_cast<double>(decoded.samples.size()) / static_cast<double>(rate);
    a.info.title = tags.title;
    a.info.artist = tags.artist;
    a.info.album = tags.album;
    a.info.coverJpeg =
        CoverImage::makeJpeg(TagReader::coverCandidates(file.path), ALBUM_ART_SIZE, ALBUM_ART_SIZE, Fit::FILL);
    return a;
}

// The one writer: batches tracks for the store and groups near-duplicates,
// comparing each new track with every track before it, written or still in
// the batch, through one matcher: whether two tracks are grouped does not
// depend on where a batch ended.
class Indexer::Writer {
public:
    Writer(IndexFolder& index, const FingerprintParams& params, const IndexerOptions& options)
        : index_(index), options_(options), pending_(index.store()),
          earlier_(pending_, params, [this](uint32_t track) { return groupOf(track); })
    {
    }

    // True when the track joined an existing group.
    bool add(const Analysed& a)
    {
        std::optional<uint32_t> group = duplicateGroup(a);
        uint32_t id = index_.catalogue().addPending(a.info);
        if (group)
            index_.catalogue().setGroup(id, *group);
        pendingGroups_[id] = group.value_or(id);
        batch_.add(id, a.landmarks);
        pending_.add(id, a.landmarks);
        ids_.push_back(id);
        if (ids_.size() == 1)
            batchStart_ = std::chrono::steady_clock::now();
        if (ids_.size() >= options_.batchTracks || batch_.postingCount() >= options_.batchPostings ||
            std::chrono::steady_clock::now() - batchStart_ >= options_.batchAge)
            flush();
        return group.has_value();
    }

    void flush()
    {
        if (ids_.empty())
            return;
        if (!batch_.empty())
            index_.store().appendBatch(batch_.groups());
        index_.catalogue().transaction([&] { index_.catalogue().markComplete(ids_); });
        batch_.clear();
        pending_.clear();
        pendingGroups_.clear();
        ids_.clear();
    }

private:
    // The batch's own tracks are not complete in the catalogue yet.
    std::optional<uint32_t> groupOf(uint32_t track) const
    {
        auto it = pendingGroups_.find(track);
        return it != pendingGroups_.end() ? std::optional<uint32_t>(it->second) : index_.catalogue().groupOf(track);
    }

    std::optional<uint32_t> duplicateGroup(const Analysed& a)
    {
        std::map<uint32_t, int> votes;
        for (const auto& window : a.windows)
            if (auto m = earlier_.match(window, SpeedPasses::FIRST))
                if (auto group = groupOf(m->best.track))
                    ++votes[*group];
        int needed = a.windows.size() >= 2 ? 2 : 1;
        for (auto [group, count] : votes)
            if (count >= needed)
                return group;
        return std::nullopt;
    }

    IndexFolder& index_;
    const IndexerOptions& options_;
    PostingBatch batch_;
    PendingPostings pending_;
    std::unordered_map<uint32_t, uint32_t> pendingGroups_;
    Matcher earlier_;
    std::vector<uint32_t> ids_;
    std::chrono::steady_clock::time_point batchStart_;
};

void Indexer::compact(PostingStore& store, ProgressBar& bar) const
{
    auto megabytes = [](uint64_t bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
        return std::string(text);
    };
    try {
        const CompactionResult r = store.compact(options_.compactFreeShare);
        if (r.outcome == CompactionOutcome::COMPACTED)
            bar.message("harklet-server: compacted the index from " + megabytes(r.bytesBefore) + " to " +
                        megabytes(r.bytesAfter));
        else if (r.outcome == CompactionOutcome::IN_USE)
            bar.message("harklet-server: the index (" + megabytes(r.bytesBefore) +
                        ") is not compacted: another process has it open (a serve, query or stats); "
                        "the next index run without one compacts it");
    } catch (const StoreError& e) {
        bar.message(std::string("harklet-server: the index is not compacted (it is whole as it is): ") + e.what());
    }
}

IndexerReport Indexer::run(const std::vector<std::string>& roots)
{
    const auto lock = index_.lockForIndexing();
    IndexerReport report;
    report.workers = options_.workers;
    ProgressBar bar(options_.out, options_.progress);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<FoundFile> work = plan(roots, report, bar);
    try {
        analyseAndWrite(work, report, bar, start);
    } catch (...) {
        bar.finish();
        throw;
    }
    index_.catalogue().pruneCovers();
    compact(index_.store(), bar);
    report.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bar.finish();
    return report;
}

std::vector<FoundFile> Indexer::plan(const std::vector<std::string>& roots, IndexerReport& report, ProgressBar& bar)
{
    Catalogue& catalogue = index_.catalogue();
    PostingStore& store = index_.store();

    ScanResult scan = FolderScan::scan(roots);
    for (const std::string& problem : scan.problems)
        bar.message("harklet-server: " + problem);
    report.found = scan.files.size();

    // What the catalogue holds already: unfinished tracks of an interrupted
    // run are undone, tracks whose file is gone are dropped, and those whose
    // file has changed are removed before they are indexed again. Removal
    // walks the whole store, so all of them go in one call.
    std::unordered_map<std::string, FileStamp> known;
    std::vector<uint32_t> undo;
    for (FileStamp& s : catalogue.stamps()) {
        std::error_code ec;
        if (s.state == TrackState::PENDING) {
            undo.push_back(s.id);
            ++report.cleanedUp;
        } else if (!fs::exists(s.path, ec)) {
            undo.push_back(s.id);
            ++report.dropped;
        } else {
            known.emplace(s.path, std::move(s));
        }
    }

    std::vector<FoundFile> work;
    for (const FoundFile& f : scan.files) {
        auto it = known.find(f.path);
        if (it != known.end() && it->second.size == f.size && it->second.mtime == f.mtime) {
            ++report.unchanged;
            continue;
        }
        if (it != known.end())
            undo.push_back(it->second.id);
        work.push_back(f);
    }
    if (!undo.empty()) {
        store.removeTracks(undo);
        catalogue.transaction([&] {
            for (uint32_t id : undo)
                catalogue.remove(id);
        });
    }
    return work;
}

void Indexer::analyseAndWrite(const std::vector<FoundFile>& work, IndexerReport& report, ProgressBar& bar,
                              std::chrono::steady_clock::time_point start)
{
    Progress progress;
    progress.filesTotal = work.size();
    for (const FoundFile& f : work)
        progress.bytesTotal += static_cast<uint64_t>(f.size);

    const unsigned workers =
        std::min<unsigned>(options_.workers, static_cast<unsigned>(std::max<size_t>(work.size(), 1)));
    report.workers = workers; // the speed per core counts the threads that ran
    // Whatever one file does to its analysis, it is skipped and named, and the run goes on.
    InOrderQueue<Analysed> analysed(work.size(), workers, [&](size_t i) {
        try {
            return analyse(work[i]);
        } catch (const std::bad_alloc&) {
            return Analysed{work[i], "not enough memory to analyse it", {}, {}, {}};
        } catch (const std::exception& e) {
            return Analysed{work[i], e.what(), {}, {}, {}};
        }
    });

    Writer writer(index_, params_, options_);
    bar.update(progress, true);
    while (std::optional<Analysed> a = analysed.next()) {
        if (!a->error.empty()) {
            ++report.failed;
            bar.message("harklet-server: skipped " + a->file.path + ": " + a->error);
        } else {
            bool duplicate = writer.add(*a);
            ++report.indexed;
            report.duplicates += duplicate ? 1 : 0;
            report.audioSeconds += a->info.durationSeconds;
        }
        ++progress.filesDone;
        progress.bytesDone += static_cast<uint64_t>(a->file.size);
        progress.audioSeconds = report.audioSeconds;
        progress.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bar.update(progress);
    }
    writer.flush();
}

} // namespace harklet::server
