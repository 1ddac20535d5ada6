// What the cluster benchmarks share: numbers from the environment, and the latencies
// of a run on several threads, each thread adding its own and the first reporting
// p50 and p99 over all of them once every thread has added.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace harklet::server {

inline uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

class ThreadLatencies {
public:
    // Called by every thread at the end of its run, with its latencies in ms.
    void add(benchmark::State& state, const std::vector<double>& mine)
    {
        std::unique_lock lock(mutex_);
        all_.insert(all_.end(), mine.begin(), mine.end());
        ++threadsDone_;
        allDone_.notify_all();
        if (state.thread_index() != 0)
            return;
        allDone_.wait(lock, [&] { return threadsDone_ == state.threads(); });
        threadsDone_ = 0;
        std::sort(all_.begin(), all_.end());
        if (!all_.empty()) {
            state.counters["p50_ms"] = all_[all_.size() / 2];
            state.counters["p99_ms"] = all_[std::min(all_.size() - 1, all_.size() * 99 / 100)];
        }
        all_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable allDone_;
    int threadsDone_ = 0;
    std::vector<double> all_;
};

} // namespace harklet::server
