// Jobs wait in order; a stopping pool finishes the jobs already taken in, so
// no connection thread is left waiting on a result that never comes.
#include "server/http/MatchPool.h"

#include <algorithm>

namespace harklet::server {

MatchPool::MatchPool(unsigned threads, unsigned maxWaiting, std::function<void(bool)> afterJob)
    : maxWaiting_(maxWaiting), afterJob_(std::move(afterJob))
{
    for (unsigned i = 0; i < std::max(1u, threads); ++i)
        threads_.emplace_back([this] { serve(); });
}

MatchPool::~MatchPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

bool MatchPool::submit(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        if (jobs_.size() >= maxWaiting_)
            return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

size_t MatchPool::waiting()
{
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void MatchPool::serve()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
        }
        job();
        job = nullptr;
        bool idle;
        {
            std::lock_guard lock(mutex_);
            idle = --running_ == 0 && jobs_.empty();
        }
        if (afterJob_)
            afterJob_(idle);
    }
}

} // namespace harklet::server
