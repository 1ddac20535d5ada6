// A fixed set of threads that run the matches of all connections. Matching
// keeps working memory per thread, so running it on a few threads, one per
// core, bounds the server's memory however many connections are kept open;
// past a limit of waiting matches an upload is turned away (a 503) instead of
// queueing without end.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace harklet::server {

class MatchPool {
public:
    // `afterJob(idle)` runs on a pool thread after each job; `idle` when it
    // was the last of a burst (none waiting, none running).
    MatchPool(unsigned threads, unsigned maxWaiting, std::function<void(bool idle)> afterJob = {});
    ~MatchPool();
    MatchPool(const MatchPool&) = delete;
    MatchPool& operator=(const MatchPool&) = delete;

    // Runs `work` on a pool thread and returns its result; none when
    // `maxWaiting` matches already wait. An exception that `work` throws comes
    // out here as a std::runtime_error with the same message: it is caught on
    // the pool thread and thrown anew on this one, so that no exception object
    // is shared between threads (its reference count lives in the C++
    // runtime, whose synchronisation ThreadSanitizer cannot see).
    template <typename Work>
    std::optional<std::invoke_result_t<Work>> run(Work&& work)
    {
        using Result = std::invoke_result_t<Work>;
        struct Outcome {
            std::optional<Result> value;
            std::optional<std::string> error;
        };
        auto task = std::make_shared<std::packaged_task<Outcome()>>([work = std::forward<Work>(work)]() mutable {
            Outcome outcome;
            try {
                outcome.value.emplace(work());
            } catch (const std::exception& e) {
                outcome.error = e.what();
            } catch (...) {
                outcome.error = "unknown error";
            }
            return outcome;
        });
        std::future<Outcome> result = task->get_future();
        if (!submit([task] { (*task)(); }))
            return std::nullopt;
        Outcome outcome = result.get();
        if (outcome.error)
            throw std::runtime_error(*outcome.error);
        return std::move(outcome.value);
    }

    // Queues `job` without waiting for it; false when `maxWaiting` jobs
    // already wait. The job must not throw.
    bool submit(std::function<void()> job);

    // Matches taken in and not yet started.
    size_t waiting();

private:
    void serve();

    // A thread waiting for work. The most recently idle one is woken first,
    // so that under light load the same few threads do all the matching and
    // only they hold working memory.
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;
    };

    unsigned maxWaiting_;
    std::function<void(bool)> afterJob_;
    std::mutex mutex_;
    unsigned running_ = 0;
    std::vector<Sleeper*> sleepers_; // most recently idle last
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace harklet::server
