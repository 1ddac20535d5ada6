/*
 * Answers song uploads and album-art fetches over HTTP on the loopback address, from a listening
 * thread the constructor starts. Each handler first records its request, then replies according to
 * the kind chosen at construction, in some kinds only after a release. Handlers and the test's own
 * thread share the request list and the released flag under one mutex, and one condition variable
 * announces changes to both.
 */
#include "tests/screens/SendingStandInServer.h"

#include <httplib.h>

#include <chrono>

namespace harklet::test {

namespace {

using namespace std::string_literals;

bool isPseudoField(const std::string& name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

} // namespace

SendingStandInServer::SendingStandInServer(Reply reply, std::string art, uint16_t port)
    : reply_(reply), art_(std::move(art)), server_(std::make_unique<httplib::Server>())
{
    auto record = [this](const httplib::Request& request) {
        Request seen{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers)
            if (!isPseudoField(name))
                seen.headers.emplace(name, value);
        std::lock_guard guard(lock_);
        requests_.push_back(std::move(seen));
        changed_.notify_all();
    };
    // Waiting gives up the mutex, so requests() and release() still work meanwhile. The flag is
    // never reset: after one release, later requests are not held.
    auto holdUntilReleased = [this] {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return released_; });
    };

    // One request a connection, so that stopping never waits for an idle one.
    server_->set_keep_alive_max_count(1);
    // The two lambdas are captured by copy because the constructor's locals are gone when a
    // request arrives.
    server_->Post("/servlet/TarvikId", [=, this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        switch (reply_) {
        case Reply::ERROR_500:
            response.status = 500;
            response.set_content("server error", "text/plain");
            return;
        // The s suffix keeps the leading zero bytes; as a plain C string the body would be empty.
        case Reply::NO_MATCH: response.set_content("\0\0\0\0no song here"s, "text/plain"); return;
        case Reply::SONG_NO_ART: {
            std::string body = songReply();
            // songReply() builds its art address with the same url() call, so find succeeds.
            body.replace(body.find(url("/art.jpg")), url("/art.jpg").size(), "null");
            response.set_content(body, "text/plain");
            return;
        }
        case Reply::SLOW: holdUntilReleased(); break;
        default: break;
        }
        response.set_content(songReply(), "text/plain");
    });
    server_->Get("/art.jpg", [=, this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        if (reply_ == Reply::SLOW_ART)
            holdUntilReleased();
        response.set_content(art_, "image/jpeg");
    });

    if (port == 0)
        port_ = uint16_t(server_->bind_to_any_port("127.0.0.1"));
    else if (server_->bind_to_port("127.0.0.1", port))
        port_ = port;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // This version of the library cannot say when it is ready; a stop before
    // the loop runs would be lost, and the loop would never end.
    while (port_ != 0 && !server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SendingStandInServer::~SendingStandInServer()
{
    // A handler still held would keep the listening thread from ending, and join would hang.
    release();
    server_->stop();
    thread_.join();
}

std::string SendingStandInServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::string SendingStandInServer::songReply() const
{
    return "\0\x01\x02\x03"s +
           "<ALBUM>Blue Album</ALBUM><ARTIST>Some Band</ARTIST><TRACK_TITLE>First Song</TRACK_TITLE>" + "<ALBUM_ART>" +
           url("/art.jpg") + "</ALBUM_ART><WALLPAPER>null</WALLPAPER>" +
           "<RINGER>http://127.0.0.1/ringtone?song=1</RINGER><SMS_MESSAGE>Listen: First Song</SMS_MESSAGE>" +
           "<RECOMMEND></RECOMMEND><FULL_SONG>http://127.0.0.1/full?song=1</FULL_SONG>";
}

std::vector<SendingStandInServer::Request> SendingStandInServer::requests() const
{
    std::lock_guard guard(lock_);
    return requests_;
}

bool SendingStandInServer::waitForRequests(size_t count, int milliseconds) const
{
    std::unique_lock guard(lock_);
    // The count runs from construction: with two requests recorded, waiting for 2 returns true at
    // once. A timeout gives false.
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return requests_.size() >= count; });
}

void SendingStandInServer::release()
{
    // Setting the flag under the mutex keeps a handler from missing the wake-up between its test
    // and its sleep.
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
}

} // namespace harklet::test
