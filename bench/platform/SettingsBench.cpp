// Reading a settings file of continuation lines (one long hex value, as
// registry editors write them), beside a copy of the same bytes, its bound.
// The time per byte stays the same as the file grows: joining is linear.
#include "platform/settings/Registry.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

std::string continuedValue(size_t bytes)
{
    std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\r\n\"raw\"=hex:";
    while (text.size() < bytes)
        text += "  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,\\\r\n";
    text += "  ff\r\n";
    return text;
}

void BM_ParseContinuationLines(benchmark::State& state)
{
    std::string text = continuedValue(size_t(state.range(0)));
    for (auto _ : state) {
        std::vector<std::string> problems;
        benchmark::DoNotOptimize(platform::parseSettings(text, "bench.reg", problems));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_ParseContinuationLines)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_CopyTheSameBytes(benchmark::State& state)
{
    std::string text = continuedValue(size_t(state.range(0)));
    std::string copy(text.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_CopyTheSameBytes)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
