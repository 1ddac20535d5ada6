// The identification upload (a 180096-byte POST) to a loopback server, beside
// its bound, a plain socket write of the same request to the same server, and
// beside the curl command-line tool posting the same file.
#include "core/DataFolder.h"
#include "net/HTTPHandler.h"

#include "platform/backends/headless/HeadlessBackend.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Measures posting one upload in three ways against a small in-process HTTP server: through the
// program's HTTPHandler, over a bare socket and by a spawned curl. The first benchmark to run
// builds the shared Bench, which starts the server thread, and later ones reuse its port, upload
// bytes and file. A failed request marks its benchmark with an error and ends the loop, so broken
// exchanges are not reported as timings. Wall time is measured because the server thread or the
// curl process does part of the work.
extern char** environ;

namespace {

constexpr size_t UPLOAD_SIZE = 180096;
const std::string TARGET = "/servlet/TarvikId?id=1017&ownerIdentifier=2422";
// Its length is also the test for a complete reply in BM_HandlerPost and exchange.
const std::string REPLY(400, 'r');

// The server, the upload and a headless device, shared by every benchmark.
struct Bench {
    Bench() : folder(std::filesystem::temp_directory_path() / ("harklet-bench-net-" + std::to_string(::getpid())))
    {
        // A proxy from the environment could otherwise take the loopback requests; this runs
        // before the server thread starts, as changing the environment beside other threads is not
        // safe.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        std::filesystem::create_directories(folder);
        upload.resize(UPLOAD_SIZE);
        // The pattern repeats after 251 bytes, since 7 and 251 share no factor: i = 35 gives 245,
        // i = 36 gives 252 % 251 = 1.
        for (size_t i = 0; i < UPLOAD_SIZE; ++i)
            upload[i] = char(i * 7 % 251);
        std::ofstream(folder / "upload.wav", std::ios::binary) << upload;
        session = std::make_unique<platform::HeadlessSession>(
            platform::DeviceOptions{.dataFolder = folder,
                                    .settingsFile = folder / "harklet.reg",
                                    .dataFolderOnDevice = std::u16string(harklet::DATA_FOLDER)});

        // Replies go out in two writes; without this a kept connection waits for a delayed ACK.
        server.set_tcp_nodelay(true);
        // The server closes a connection after its maximum number of requests, which would add
        // reconnects to the runs that reuse one.
        server.set_keep_alive_max_count(1u << 30);
        server.set_keep_alive_timeout(60);
        server.Post("/servlet/TarvikId", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(REPLY, "text/plain");
        });
        // Binding comes first because the URL needs the chosen port; listen_after_bind then blocks
        // until stop(), hence the thread of its own.
        port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
        url = "http://127.0.0.1:" + std::to_string(port) + TARGET;
    }

    ~Bench()
    {
        // stop() makes listen_after_bind return; without it the join would wait forever. The
        // folder goes last, after the session that was given paths in it.
        server.stop();
        serving.join();
        session.reset();
        std::filesystem::remove_all(folder);
    }

    // Rewrites the whole settings file. The seven zeros and one digit form the eight-digit dword,
    // 1 giving 00000001, so seconds must lie between 0 and 9.
    void setLinger(int64_t seconds)
    {
        std::ofstream(folder / "harklet.reg", std::ios::trunc)
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harklet]\n\"connLingerTime\"=dword:0000000" << seconds << "\n";
    }

    std::filesystem::path folder;
    std::string upload;
    std::unique_ptr<platform::HeadlessSession> session;
    httplib::Server server;
    int port = 0;
    std::thread serving;
    std::string url;
};

Bench& bench()
{
    static Bench b;
    return b;
}

// Argument: the linger time; 1 (the default) reuses the connection, 0 connects anew.
void BM_HandlerPost(benchmark::State& state)
{
    Bench& b = bench();
    b.setLinger(state.range(0));
    for (auto _ : state) {
        // A new handler for each request, so any reuse of a connection has to outlast the handler
        // object.
        harklet::HTTPHandler handler(nullptr, nullptr);
        if (handler.open() != harklet::HTTP_SUCCESS ||
            handler.post(b.url.c_str(), b.upload.data(), uint32_t(b.upload.size())) != harklet::HTTP_SUCCESS ||
            handler.bodyLength() != REPLY.size()) {
            state.SkipWithError("the POST failed");
            break;
        }
        // Empties the device's message queue, so that messages do not pile up over the iterations;
        // this is part of the measured time.
        while (b.session->device().peekMessage()) {
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(UPLOAD_SIZE));
}
BENCHMARK(BM_HandlerPost)->ArgName("linger")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Returns a connected socket that the caller must close, or -1.
int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Turns off Nagle's algorithm, which could hold back the request's last partial segment until
    // earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the bytes the handler sends and reads the reply: what any client must do at least.
bool exchange(int fd, const std::string& request)
{
    for (size_t sent = 0; sent < request.size();) {
        // send may take only part of the request, so the loop continues from what was sent.
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // ends the process.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    std::string reply;
    char chunk[16384];
    size_t end = std::string::npos;
    // Complete means headers, the 4-byte blank-line mark and 400 body bytes: with the mark at 120,
    // 524 bytes. Reading on after that would block on a kept connection, and stopping earlier
    // would leave bytes for the next exchange.
    while (end == std::string::npos || reply.size() < end + 4 + REPLY.size()) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        reply.append(chunk, size_t(n));
        end = reply.find("\r\n\r\n");
    }
    return true;
}

// Argument: 1 keeps one connection for every request, 0 connects for each.
void BM_SocketWrite(benchmark::State& state)
{
    Bench& b = bench();
    const std::string request = "POST " + TARGET + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port) +
                                "\r\nUser-Agent: WindowsMobile-Harklet-0.9\r\n"
                                "Accept: application/octet-stream, text/plain, text/html\r\n"
                                "Content-Length: " +
                                std::to_string(UPLOAD_SIZE) + "\r\n\r\n" + b.upload;
    const bool reuse = state.range(0) == 1;
    // With reuse the connection is made here, outside the measured loop.
    int fd = reuse ? connectTo(b.port) : -1;
    for (auto _ : state) {
        if (!reuse)
            fd = connectTo(b.port);
        if (fd < 0 || !exchange(fd, request)) {
            state.SkipWithError("the socket exchange failed");
            break;
        }
        if (!reuse) {
            ::close(fd);
            // Keeps the close after the loop, which serves the reused or failed connection, from
            // closing this descriptor twice.
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    // Only the body counts, not the headers or the reply, so the rates of all three ways compare.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(UPLOAD_SIZE));
}
BENCHMARK(BM_SocketWrite)->ArgName("reuse")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One curl process per request, as a script would post the recording.
void BM_CurlTool(benchmark::State& state)
{
    Bench& b = bench();
    const std::string data = "@" + (b.folder / "upload.wav").string();
    // A header name with nothing after the colon removes that header; without Expect, curl does
    // not wait for a 100 Continue before the body. -f turns HTTP errors into a non-zero exit
    // status, which the loop checks.
    std::vector<std::string> args = {"curl",
                                     "-s",
                                     "-f",
                                     "-o",
                                     "/dev/null",
                                     "--noproxy",
                                     "*",
                                     "-H",
                                     "Content-Type:",
                                     "-H",
                                     "Expect:",
                                     "-A",
                                     "WindowsMobile-Harklet-0.9",
                                     "--data-binary",
                                     data,
                                     b.url};
    // Points into the strings of args, which must stay unchanged while argv is in use; the null
    // pointer ends the list.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t child = 0;
        int status = 0;
        // Waiting for the child puts its whole run, start and exit included, into the measured
        // time and leaves no zombie behind.
        if (::posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(UPLOAD_SIZE));
}
BENCHMARK(BM_CurlTool)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
