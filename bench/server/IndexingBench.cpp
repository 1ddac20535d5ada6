// Where an index run's processor time goes, file by file on one thread: the
// bytes read alone (the bound), decoding to 8000 Hz mono, the index
// fingerprint, and the tags and cover. Each stage's figure is audio seconds
// per processor second of that stage. The files are those listed one a line
// in HARKLET_BENCH_FILES (e.g. the development corpus's files.txt).
#include "server/audio/Decoder.h"
#include "server/catalogue/CoverImage.h"
#include "server/catalogue/TagReader.h"
#include "server/fingerprint/Fingerprinter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace harklet::server {
namespace {

std::vector<std::string> benchFiles()
{
    std::vector<std::string> files;
    if (const char* list = std::getenv("HARKLET_BENCH_FILES")) {
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                files.push_back(line);
    }
    return files;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `stage` and adds its processor time to `seconds`.
template <typename F>
auto timed(double& seconds, F&& stage)
{
    const double start = threadCpuSeconds();
    auto result = stage();
    seconds += threadCpuSeconds() - start;
    return result;
}

void BM_IndexStages(benchmark::State& state)
{
    const std::vector<std::string> files = benchFiles();
    if (files.empty()) {
        state.SkipWithError("set HARKLET_BENCH_FILES to a file listing sound files");
        return;
    }
    const FingerprintParams params;
    double audio = 0, reading = 0, decoding = 0, fingerprinting = 0, tagging = 0;
    uint64_t bytes = 0;
    for (auto _ : state)
        for (const std::string& path : files) {
            bytes += timed(reading, [&] {
                std::ifstream in(path, std::ios::binary);
                std::vector<char> buffer(1 << 16);
                uint64_t n = 0;
                while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
                    n += static_cast<uint64_t>(in.gcount());
                return n;
            });
            const DecodeResult decoded = timed(decoding, [&] { return Decoder::decodeFile(path); });
            if (!decoded.ok())
                continue;
            audio += static_cast<double>(decoded.samples.size()) / params.sampleRate;
            benchmark::DoNotOptimize(
                timed(fingerprinting, [&] { return fingerprint(decoded.samples, FingerprintMode::INDEX, params); }));
            benchmark::DoNotOptimize(timed(tagging, [&] {
                const TrackTags tags = TagReader::read(path);
                return tags.title.size() +
                       CoverImage::makeJpeg(TagReader::coverCandidates(path), ALBUM_ART_SIZE, ALBUM_ART_SIZE, Fit::FILL)
                           .size();
            }));
        }
    auto rate = [&](double seconds) { return seconds > 0 ? audio / seconds : 0.0; };
    state.counters["audio_hours"] = audio / 3600;
    state.counters["read_x"] = rate(reading);
    state.counters["decode_x"] = rate(decoding);
    state.counters["fingerprint_x"] = rate(fingerprinting);
    state.counters["tags_cover_x"] = rate(tagging);
    state.counters["all_x"] = rate(reading + decoding + fingerprinting + tagging);
    state.counters["MB_read"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_IndexStages)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace harklet::server

BENCHMARK_MAIN();
