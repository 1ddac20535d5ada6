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
        for (Sleeper* s : sleepers_)
            s->wake.notify_one();
        sleepers_.clear();
    }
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
        if (!sleepers_.empty()) {
            Sleeper* s = sleepers_.back();
            sleepers_.pop_back();
            s->woken = true;
            s->wake.notify_one();
        }
    }
    return true;
}

size_t MatchPool::waiting()
{
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void MatchPool::serve()
{
    Sleeper me;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // A woken thread may find its job taken by one that came back
            // from a job first: then it sleeps again.
            while (!stopping_ && jobs_.empty()) {
                me.woken = false;
                sleepers_.push_back(&me);
                me.wake.wait(lock, [&] { return me.woken || stopping_; });
            }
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
