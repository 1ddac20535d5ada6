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
#include <thread>
#include <type_traits>
#include <vector>

namespace harklet::server {

class MatchPool {
public:
    MatchPool(unsigned threads, unsigned maxWaiting);
    ~MatchPool();
    MatchPool(const MatchPool&) = delete;
    MatchPool& operator=(const MatchPool&) = delete;

    // Runs `work` on a pool thread and returns its result (an exception it
    // throws comes out here); none when `maxWaiting` matches already wait.
    template <typename Work> std::optional<std::invoke_result_t<Work>> run(Work&& work)
    {
        using Result = std::invoke_result_t<Work>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
        std::future<Result> result = task->get_future();
        if (!submit([task] { (*task)(); }))
            return std::nullopt;
        return result.get();
    }

    // Matches taken in and not yet started.
    size_t waiting();

private:
    bool submit(std::function<void()> job);
    void serve();

    unsigned maxWaiting_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace harklet::server
