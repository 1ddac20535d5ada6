// A stand-in identification server on 127.0.0.1 for the sending screen's
// tests and for trying the program by hand: it answers the upload with a
// reply of the chosen kind, serves the album art, and keeps every request it got.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace harklet::test {

class SendingStandInServer {
public:
    enum class Reply {
        SONG,        // a song whose album art is served here
        SONG_NO_ART, // a song whose album-art value is "null"
        NO_MATCH,    // a reply without any element
        ERROR_500,   // status 500
        SLOW,        // the upload is answered (as SONG) only once released
        SLOW_ART,    // as SONG, but the album art is served only once released
    };

    struct Request {
        std::string method;
        std::string target;
        // The header fields as sent, without the server's own pseudo fields.
        std::multimap<std::string, std::string> headers;
        std::string body;
    };

    // art: the bytes served as the album art.
    SendingStandInServer(Reply reply, std::string art, uint16_t port = 0);
    ~SendingStandInServer();
    SendingStandInServer(const SendingStandInServer&) = delete;
    SendingStandInServer& operator=(const SendingStandInServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& target) const;
    // The body of the SONG reply.
    std::string songReply() const;

    std::vector<Request> requests() const;
    // Waits in real time until this many requests have arrived.
    bool waitForRequests(size_t count, int milliseconds = 60000) const;
    // Lets held requests answer.
    void release();

private:
    Reply reply_;
    std::string art_;
    std::unique_ptr<httplib::Server> server_;
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    bool released_ = false;
};

} // namespace harklet::test
