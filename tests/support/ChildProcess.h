// A program a test starts for itself (a sound server, an X server, a player):
// it inherits the test's environment and open descriptors, and it is sent
// SIGTERM should the test end without stopping it, so that none outlives a
// crashed test.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harklet::test {

// Starts the program at arguments[0]; -1 when it cannot be started.
inline pid_t startChild(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child to end; its exit code, or -1 when a signal ended it.
inline int waitForChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stopChild(pid_t pid)
{
    kill(pid, SIGTERM);
    waitForChild(pid);
}

} // namespace harklet::test
