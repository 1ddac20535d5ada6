// What the HTTP service adds to a match: one client upload over a kept
// loopback connection (parse, match, catalogue, reply), beside the bound of
// the same samples matched directly against the same index. The index is 20
// generated tracks of a minute each, made once in a temporary folder.
#include "server/http/IdService.h"
#include "server/http/ReplyEncoder.h"
#include "server/ingest/Indexer.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace harklet::server {
namespace {

constexpr int RATE = 8000;
// Has to stay above 7: the fixture cuts its query out of track 7, and with fewer tracks the query
// would stay empty.
constexpr int TRACKS = 20;

// Notes of three partials changing every 125 ms, different per track.
std::vector<float> notes(unsigned track, double seconds)
{
    // The seed depends on the track number alone, so a track comes out the same in each run: track
    // 0 starts from 3, track 1 from 104732.
    std::mt19937 random(track * 104729u + 3u);
    std::uniform_real_distribution<double> pitch(250.0, 3300.0);
    std::vector<float> out(static_cast<size_t>(seconds * RATE));
    double f[3] = {}, phase[3] = {};
    for (size_t i = 0; i < out.size(); ++i) {
        // RATE / 8 is 1000 samples. Sample 0 passes the test too, so the pitches are set before
        // their first use.
        if (i % (RATE / 8) == 0)
            for (double& fk : f)
                fk = pitch(random);
        double v = 0;
        for (int k = 0; k < 3; ++k) {
            // The phase is carried on from sample to sample, not worked out from i, so a new pitch
            // bends the wave without a jump in it.
            phase[k] += 2 * M_PI * f[k] / RATE;
            v += std::sin(phase[k]) / (k + 1);
        }
        // The sines weigh 1, 1/2 and 1/3, at most 1.83 together, so 0.3 of the sum stays within
        // 0.55 and the 16-bit file does not clip.
        out[i] = static_cast<float>(0.3 * v);
    }
    return out;
}

// The client's upload: its 4096-byte header, then 11 s of 16-bit samples.
std::string clientImage(const std::vector<float>& samples)
{
    std::string b(4096, '\0');
    const unsigned char head[] = {'R', 'I', 'F', 'F', 0x00, 0x02, 0xBF, 0x78, 'W', 'A',  'V',  'E',  'f', 'm',  't',
                                  ' ', 16,  0,   0,   0,    1,    0,    1,    0,   0x40, 0x1F, 0,    0,   0x80, 0x3E,
                                  0,   0,   2,   0,   1,    0,    'P',  'A',  'D', ' ',  0xCC, 0x0F, 0,   0};
    std::memcpy(b.data(), head, sizeof head);
    // Fills bytes 4088 to 4095, so the samples appended below follow directly. The length is given
    // because the literal holds zero bytes.
    std::memcpy(b.data() + 4088, "data\0\0\0\0", 8);
    // Needs at least 88000 samples; the fixture's query has exactly (31 - 20) * 8000.
    for (size_t i = 0; i < 88000; ++i) {
        // Clamped before scaling so that the result fits int16_t: 1.0 gives 32767 and -1.0 gives
        // -32767.
        auto s = static_cast<int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
        b += static_cast<char>(s & 0xFF);
        b += static_cast<char>((s >> 8) & 0xFF);
    }
    return b;
}

struct Fixture {
    fs::path folder;
    std::vector<float> query;
    std::unique_ptr<IndexFolder> index;
    std::unique_ptr<IdService> service;
    std::thread runner;

    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "harklet-server-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        for (unsigned t = 0; t < TRACKS; ++t) {
            std::vector<float> track = notes(t, 60);
            if (t == 7)
                query.assign(track.begin() + 20 * RATE, track.begin() + 31 * RATE);
            SF_INFO info{};
            info.samplerate = RATE;
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            fs::create_directories(folder / "music");
            SNDFILE* f = sf_open((folder / "music" / ("t" + std::to_string(t) + ".wav")).c_str(), SFM_WRITE, &info);
            sf_write_float(f, track.data(), static_cast<sf_count_t>(track.size()));
            sf_close(f);
        }
        IndexLocation where = IndexLocation::resolve((folder / "index").string());
        {
            // The scope closes the writer before the same folder is opened read-only below.
            IndexFolder writer(where, FingerprintParams{}, StoreAccess::READ_WRITE);
            IndexerOptions options;
            options.progress = ProgressDisplay::NEVER;
            Indexer(writer, FingerprintParams{}, options).run({(folder / "music").string()});
        }
        index = std::make_unique<IndexFolder>(where, FingerprintParams{}, StoreAccess::READ_ONLY);
        ServiceOptions options;
        // Port 0 lets the system pick a free one; the upload benchmark asks the service which it
        // got.
        options.port = 0;
        service = std::make_unique<IdService>(options, where, FingerprintParams{}, [](const std::string&) {});
        std::string error;
        // Binding comes before the thread starts, so the port is known when the constructor
        // returns, and a failure throws while there is no running thread to join.
        if (!service->bind(error))
            throw std::runtime_error(error);
        runner = std::thread([this] { service->run(); });
    }
    ~Fixture()
    {
        // stop has to come before join, which waits until run returns.
        service->stop();
        runner.join();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Fixture& fixture()
{
    // Built by whichever benchmark asks first, ahead of its timing loop, so indexing is not in the
    // figures. Both matching benchmarks then share the one index and query.
    static Fixture f;
    return f;
}

void BM_MatchDirectly(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        auto m = f.index->matcher().match(f.query);
        if (!m)
            state.SkipWithError("no match");
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_MatchDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadOverKeptConnection(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string body = clientImage(f.query);
    httplib::Client client("127.0.0.1", f.service->port());
    client.set_keep_alive(true);
    for (auto _ : state) {
        auto res = client.Post("/servlet/TarvikId?id=1017&ownerIdentifier=bench", body, "");
        // A reply without a track id counts as a failure too, so that a quick "not found" is not
        // timed as a match.
        if (!res || res->status != 200 || res->body.find("<TRACK_ID>") == std::string::npos)
            state.SkipWithError("no answer");
    }
}
// Wall time, because the service does its work on other threads, which this thread's processor
// time would leave out.
BENCHMARK(BM_UploadOverKeptConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeReply(benchmark::State& state)
{
    ReplyFields f;
    f.album = "An Album Title";
    f.artist = "Some Artist";
    f.trackTitle = "A Track Title of Ordinary Length";
    f.albumArtUrl = "http://127.0.0.1:8642/art/1234.jpg";
    f.wallpaperUrl = "http://127.0.0.1:8642/wallpaper/1234.jpg";
    f.ringerUrl = "http://127.0.0.1:8642/ringer/1234/61000.ogg";
    f.smsMessage = "\"A Track Title of Ordinary Length\" by Some Artist, found with Harklet";
    f.recommendUrl = "http://127.0.0.1:8642/recommend/1234";
    f.fullSongUrl = "http://127.0.0.1:8642/song/1234";
    for (auto _ : state)
        benchmark::DoNotOptimize(ReplyEncoder::encode(f));
}
BENCHMARK(BM_EncodeReply)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace harklet::server

BENCHMARK_MAIN();
