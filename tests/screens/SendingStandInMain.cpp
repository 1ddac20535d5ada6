// The stand-in identification server as a program, for trying Harklet by hand:
//   harklet_stand_in_server PORT song|no-art|no-match|500|slow|slow-art ART.jpg
// It serves until it is ended (Ctrl+C).
#include "tests/screens/SendingStandInServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

int main(int argc, char** argv)
{
    using Reply = harklet::test::SendingStandInServer::Reply;
    // These keys are also the check on the second argument: a word missing here ends in the usage
    // text, so the later at() cannot throw.
    const std::map<std::string, Reply> replies = {{"song", Reply::SONG},         {"no-art", Reply::SONG_NO_ART},
                                                  {"no-match", Reply::NO_MATCH}, {"500", Reply::ERROR_500},
                                                  {"slow", Reply::SLOW},         {"slow-art", Reply::SLOW_ART}};
    // The count is tested first, so argv[2] is read only when it exists.
    if (argc != 4 || !replies.count(argv[2])) {
        std::fprintf(stderr, "usage: %s PORT song|no-art|no-match|500|slow|slow-art ART.jpg\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::string art((std::istreambuf_iterator<char>(in)), {});
    // A PORT of 0, or text that atoi finds no number in, makes the server pick a free port, which
    // the printed address then tells.
    harklet::test::SendingStandInServer server(replies.at(argv[2]), art, uint16_t(std::atoi(argv[1])));
    if (server.port() == 0) {
        std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
        return 1;
    }
    // This is the upload address, with the port in use.
    std::printf("%s\n", server.url("/servlet/TarvikId").c_str());
    // Into a pipe or file stdout is buffered in blocks, so without the flush a reader could wait
    // for the address while the program sits below.
    std::fflush(stdout);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}
