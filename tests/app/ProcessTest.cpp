// The harklet executable as a user starts it: the command line, the single
// instance rule with two real processes, and ending by signal.
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves the declaration of this variable to the program; Process copies it so that the
// child keeps the test's environment.
extern char** environ;

namespace harklet::test {
namespace {

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Where the program's standard output goes.
enum class Output { TO_FILE, TO_A_PIPE_NOBODY_READS };

// Runs the program from construction until it has been collected. wait() collects it when it ends,
// and the destructor kills and collects one that still runs, so a test that returns early leaves
// no process behind. Standard error, and standard output unless a pipe is asked for, go to files
// in the object's own folder, so no amount of output can block the child.
class Process {
public:
    Process(std::vector<std::string> args, std::vector<std::string> env = {}, Output output = Output::TO_FILE)
        : folder_()
    {
        // The first argument of a process is by convention its own path. It must go in before the
        // pointers are taken below, as inserting moves the strings.
        args.insert(args.begin(), HARKLET_BINARY);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // posix_spawn takes no count: a null pointer ends the argument list, and another one ends
        // the environment.
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            environment.push_back(*e);
        for (auto& e : env)
            environment.push_back(e);
        // The pointers are taken only once the environment is complete. A push_back can move the
        // strings, and a short string keeps its text inside the object, so earlier pointers would
        // dangle.
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // These actions run in the child, in the order they are added, before the program itself
        // begins; the test's own descriptors stay as they are.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeEnds[2] = {-1, -1};
        if (output == Output::TO_A_PIPE_NOBODY_READS) {
            // The reading end is closed before the program writes anything.
            EXPECT_EQ(::pipe(pipeEnds), 0);
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
            // The child inherits a copy of the reading end as well. While any copy is open the
            // pipe still has a reader, and writes to it would not fail.
            posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, (folder_.path() / "out").c_str(), O_WRONLY | O_CREAT, 0644);
        }
        posix_spawn_file_actions_addopen(&actions, 2, (folder_.path() / "err").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn(&pid_, HARKLET_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copies go too, the reading end above all: it is the last one that could
        // keep the pipe's reader alive.
        if (output == Output::TO_A_PIPE_NOBODY_READS) {
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
        }
    }
    ~Process()
    {
        // Once collected, the process number may belong to another process, so it must not be
        // signalled again. A pid_ of -1 must not reach kill(), which would take it as every
        // process the user may signal.
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits for the end, at most the given time; the exit status, or -1 if still running.
    // The default guards against a hang only: under ThreadSanitizer on two
    // loaded cores a window's start and end have taken over 40 s.
    int wait(int milliseconds = 120000)
    {
        // The steady clock does not jump when the system time is set, so the limit holds.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs; only its own number means that
            // it has ended and is now collected.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                // An end by signal is reported the way a shell does it: SIGTERM, 15, gives 143. A
                // test that sends SIGTERM and expects 0 therefore proves that the program caught
                // it and left normally.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // No exit status is negative, so -1 cannot be mistaken for one. Calling again is fine
        // after -1, but not after a status: the child is gone, and the call would use up its whole
        // time.
        return -1;
    }
    // Use this only before wait() has given a status, as the number may be reused afterwards.
    void signal(int s) { ::kill(pid_, s); }
    std::string out() const { return read("out"); }
    std::string err() const { return read("err"); }

private:
    // Gives what has been written so far, so a test that wants the full text waits for the end
    // first. A file that does not exist reads as empty text, which is also what out() gives for a
    // run with the pipe.
    std::string read(const char* name) const
    {
        std::ifstream in(folder_.path() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    TempFolder folder_;
    pid_t pid_ = -1;
    // Set once the process has been collected; from then on pid_ no longer stands for it.
    bool done_ = false;
};

std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls for about a minute, 6000 times 10 ms. An empty file does not count, because the program
// may have created it without having written its first line yet.
bool waitForFile(const std::filesystem::path& p)
{
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(p) && std::filesystem::file_size(p) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(CommandLine, HelpVersionAndBadOptions)
{
    Process help({"--help"});
    EXPECT_EQ(help.wait(), 0);
    for (const char* option : {"--display", "--zoom", "--fullscreen", "--settings", "--data-dir", "--headless",
                               "--snapshot", "--help", "--version"})
        EXPECT_NE(help.out().find(option), std::string::npos) << option;

    Process version({"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out(), "harklet 1.3.0\n");

    // Each inner list is a whole command line. The exit code 2 marks a command line that was
    // refused, while a start or a run that fails gives 1 in the tests below.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                              {"--zoom", "0"},
                                                                              {"--zoom", "x"},
                                                                              {"--display", "240"},
                                                                              {"--display", "0x320"},
                                                                              {"--display"},
                                                                              {"extra"},
                                                                              {"--snapshot", "a.png"},
                                                                              {"--fullscreen", "--headless"}}) {
        Process p(bad);
        EXPECT_EQ(p.wait(), 2) << bad[0];
        std::string err = p.err();
        EXPECT_TRUE(err.starts_with("harklet: ")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    }
}

TEST(CommandLine, NoDisplayIsSaidInOneLine)
{
    TempFolder folder;
    Process p({"--data-dir", folder.path().string()}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(p.wait(), 1);
    std::string err = p.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot open a window"), std::string::npos);
}

// Counts line ends, so text after the last one is not counted.
std::size_t lineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

TEST(CommandLine, AnUnusableDataFolderIsSaidInOneLineAndEndsTheStart)
{
    TempFolder folder;
    std::ofstream(folder.path() / "a file") << "x";
    std::filesystem::create_directory(folder.path() / "read-only");
    // The folder can be listed and entered, but nothing can be created in it.
    std::filesystem::permissions(folder.path() / "read-only",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    struct Case {
        std::filesystem::path dataFolder;
        std::string said;
    };
    // The third path leads through a regular file, so creating the folder fails for every user,
    // the superuser included.
    std::vector<Case> cases = {
        {folder.path() / "a file", "is not a folder"},
        {"/dev/null", "is not a folder"},
        {folder.path() / "a file" / "data", "cannot create"},
    };
    // Permissions do not stop the superuser.
    if (::geteuid() != 0)
        cases.push_back({folder.path() / "read-only", "cannot write"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataFolder);
        Process p({"--headless", "--run-for", "0", "--data-dir", c.dataFolder.string()});
        EXPECT_EQ(p.wait(), 1);
        std::string err = p.err();
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(c.dataFolder.string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        // A start echoes its first log line to standard output, so empty output shows that it
        // never got that far.
        EXPECT_EQ(p.out(), "") << "the program did not start";
    }
    std::filesystem::permissions(folder.path() / "read-only", std::filesystem::perms::owner_all);
}

TEST(CommandLine, ASnapshotThatCannotBeWrittenEndsTheRunWithCodeOne)
{
    TempFolder folder;
    // The parent folder is missing, so the picture cannot be created, though the data folder is
    // usable and the run itself can go ahead.
    auto snapshot = folder.path() / "no such folder" / "menu.png";
    Process p({"--headless", "--run-for", "0", "--data-dir", (folder.path() / "data").string(), "--snapshot",
               snapshot.string()});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(lineCount(p.err()), 1u) << p.err();
    EXPECT_NE(p.err().find(snapshot.string()), std::string::npos) << p.err();
}

// The log's echo goes to a reader that has gone, as with "harklet | head -n 1".
TEST(CommandLine, AClosedStandardOutputDoesNotEndTheRun)
{
    TempFolder folder;
    auto snapshot = folder.path() / "menu.png";
    Process p({"--headless", "--run-for", "3500", "--data-dir", (folder.path() / "data").string(), "--snapshot",
               snapshot.string()},
              {}, Output::TO_A_PIPE_NOBODY_READS);
    // A program killed by SIGPIPE, 13, would give 141 here.
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_TRUE(std::filesystem::exists(snapshot)) << "the run went on to its end";
    EXPECT_TRUE(readFile(folder.path() / "data" / "log.txt").starts_with("Harklet starting up\r\n"));
}

TEST(SingleInstance, ASecondStartEndsAtOnceAndLeavesTheFirstAlone)
{
    TempFolder folder;
    auto data = folder.path() / "data";
    // The first and second start share these arguments, and with them the data folder that makes
    // them the same instance.
    std::vector<std::string> args = {"--headless", "--data-dir", data.string(), "--settings",
                                     (folder.path() / "none.reg").string()};
    Process first(args);
    // The second start must come after the first is up; otherwise either of the two could turn out
    // to be the one that stays.
    ASSERT_TRUE(waitForFile(data / "log.txt"));
    ASSERT_EQ(first.wait(200), -1) << "the first instance runs on";

    Process second(args);
    EXPECT_EQ(second.wait(), 0);
    // The second run's end must not have taken the first one with it.
    EXPECT_EQ(first.wait(200), -1);

    Process other({"--headless", "--data-dir", (folder.path() / "other").string()});
    // Its log exists once it has started and taken SIGTERM for itself; a
    // signal before that would end it the default way.
    ASSERT_TRUE(waitForFile(folder.path() / "other" / "log.txt"));
    EXPECT_EQ(other.wait(300), -1) << "another data folder is another instance";
    other.signal(SIGTERM);
    EXPECT_EQ(other.wait(), 0);

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    // Read after the first has ended, so the log is complete.
    std::string log = readFile(data / "log.txt");
    EXPECT_TRUE(log.starts_with("Harklet starting up\r\n")) << "the second start did not empty the log: " << log;
    // The file ends its lines with CR LF, the echo with LF alone. The exact comparison also shows
    // that nothing else was logged.
    EXPECT_EQ(first.out(), "Harklet starting up\n") << "the log is echoed to standard output";
}

TEST(Desktop, TheWindowOpensUnderAnXServerAndEndsOnSigterm)
{
    if (std::system("command -v Xvfb > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    TempFolder folder;
    // Taken from the process number so that test processes running side by side seldom meet: 12345
    // gives 90 + 345 = 435.
    int number = 90 + ::getpid() % 500;
    std::string display = ":" + std::to_string(number);
    std::string command = "Xvfb " + display + " -screen 0 800x800x24 -nolisten tcp > /dev/null 2>&1 & echo $! > " +
                          (folder.path() / "xvfb.pid").string();
    // The shell puts the server in the background and returns at once. The 0 is the status of
    // writing the process number, not a sign that the server came up.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The server is ready once its socket exists.
    std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 6000 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto data = folder.path() / "data";
    Process p({"--data-dir", data.string(), "--zoom", "1"}, {"DISPLAY=" + display});
    // Results are only stored until the server has been killed: an ASSERT that failed before that
    // would leave the test and the server running.
    bool started = waitForFile(data / "log.txt");
    int running = p.wait(500);
    p.signal(SIGTERM);
    // The first window must be gone before the next start, which uses the same data folder: beside
    // a running instance it would end with 0 instead of 1.
    int result = p.wait();
    // A window larger than the desktop can have: the size is what is wrong, not the display.
    Process tooLarge({"--data-dir", data.string(), "--display", "4096x4096", "--zoom", "16"}, {"DISPLAY=" + display});
    int tooLargeResult = tooLarge.wait();
    std::system(("kill $(cat " + (folder.path() / "xvfb.pid").string() + ")").c_str());
    ASSERT_TRUE(started) << p.err();
    EXPECT_EQ(running, -1) << p.err();
    EXPECT_EQ(result, 0) << p.err();
    EXPECT_EQ(tooLargeResult, 1);
    std::string err = tooLarge.err();
    EXPECT_EQ(lineCount(err), 1u) << err;
    // 4096 times the zoom of 16 is 65536, one more than the 16 bits of an X11 window size can
    // hold.
    EXPECT_NE(err.find("65536 x 65536"), std::string::npos) << err;
    EXPECT_EQ(err.find("DISPLAY"), std::string::npos) << err;
}

} // namespace
} // namespace harklet::test
