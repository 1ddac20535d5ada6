// The server program run as a user runs it, for tests that need whole
// processes: started with test-made arguments, its output in files, waited
// for by its id. A header so that HARKLET_SERVER_BINARY, which each test
// program is given, is seen where it is used.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace harklet::server::test {

// Starts the server binary with `args`; its output goes to the two files
// (which may be the same one).
inline pid_t startServer(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = errFile == outFile ? out : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(HARKLET_SERVER_BINARY)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(HARKLET_SERVER_BINARY, argv.data());
        _exit(127);
    }
    return pid;
}

// The exit code, or 128 + the signal that ended it.
inline int waitForExit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string slurp(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace harklet::server::test
