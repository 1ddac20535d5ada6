// Sessions kept for their linger time, and a handler taking one over: a
// session holds libcurl's connection cache, so keeping it keeps its idle
// connections open.
#include "net/ConnectionCache.h"

#include "net/CurlLibrary.h"
#include "net/HTTPHandlerState.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace harklet {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t KEPT_SESSION_LIMIT = 4;

// Sessions released after a successful exchange, newest last. A session holds
// libcurl's connection cache, so keeping it keeps its idle connections open.
// Expired ones are closed whenever the cache is next used.
class SessionCache {
public:
    static SessionCache& instance()
    {
        static SessionCache cache;
        return cache;
    }

    ~SessionCache()
    {
        for (const Kept& kept : kept_)
            curl().multi_cleanup(kept.session);
    }

    void keep(CURLM* session, int32_t seconds)
    {
        std::vector<CURLM*> closing;
        {
            std::lock_guard guard(lock_);
            takeExpired(closing);
            if (kept_.size() == KEPT_SESSION_LIMIT) {
                closing.push_back(kept_.front().session);
                kept_.erase(kept_.begin());
            }
            kept_.push_back({session, Clock::now() + std::chrono::seconds(seconds), seconds});
        }
        close(closing);
    }

    // The newest session still within its linger time, with that time in seconds.
    CURLM* take(int32_t& lingerSeconds)
    {
        std::vector<CURLM*> closing;
        CURLM* session = nullptr;
        {
            std::lock_guard guard(lock_);
            takeExpired(closing);
            if (!kept_.empty()) {
                session = kept_.back().session;
                lingerSeconds = kept_.back().seconds;
                kept_.pop_back();
            }
        }
        close(closing);
        return session;
    }

private:
    struct Kept {
        CURLM* session;
        Clock::time_point expiry;
        int32_t seconds;
    };

    void takeExpired(std::vector<CURLM*>& closing)
    {
        const auto now = Clock::now();
        std::erase_if(kept_, [&](const Kept& kept) {
            if (kept.expiry > now)
                return false;
            closing.push_back(kept.session);
            return true;
        });
    }

    // Closing sockets takes a moment; never while holding the lock.
    static void close(const std::vector<CURLM*>& sessions)
    {
        for (CURLM* session : sessions)
            curl().multi_cleanup(session);
    }

    std::mutex lock_;
    std::vector<Kept> kept_;
};

} // namespace

void keepSession(CURLM* session, int32_t seconds) { SessionCache::instance().keep(session, seconds); }

CURLM* takeSession(int32_t& lingerSeconds) { return SessionCache::instance().take(lingerSeconds); }

bool HTTPHandler::acquireSession()
{
    if (!curlLibrary())
        return false;
    int32_t maxAge = 0;
    CURLM* session = takeSession(maxAge);
    if (session == nullptr)
        session = curl().multi_init();
    if (session == nullptr)
        return false;
    std::lock_guard guard(cancellation_->lock);
    handles_->internet = session;
    sessionMaxAge_ = maxAge;
    return true;
}

} // namespace harklet
