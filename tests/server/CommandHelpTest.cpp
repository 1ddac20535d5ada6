// harklet-server's help as users ask for it: `COMMAND --help`, `COMMAND -h`
// and `help COMMAND` print that command's usage with every option it takes,
// and every option a usage lists is one the command accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
    int status = -1;
    std::string output; // standard output and standard error together
};

Outcome run(const std::string& args)
{
    Outcome r;
    std::string command = std::string(HARKLET_SERVER_BINARY) + " " + args + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.output.append(buffer, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The options each command is documented to take.
const std::map<std::string, std::set<std::string>> DOCUMENTED = {
    {"index", {"--jobs", "--progress", "--batch", "--store", "--catalogue"}},
    {"serve",
     {"--listen", "--public-url", "--threads", "--max-connections", "--per-address", "--store", "--catalogue"}},
    {"query", {"--store", "--catalogue"}},
    {"stats", {"--store", "--catalogue"}},
    {"copy", {"--from", "--to"}},
};

std::set<std::string> optionsIn(const std::string& text)
{
    std::set<std::string> found;
    std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

TEST(CommandHelpTest, EachCommandsHelpInEveryFormNamesItsOptions)
{
    for (const auto& [command, options] : DOCUMENTED) {
        Outcome help = run(command + " --help");
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.output.rfind("Usage: harklet-server " + command + " ", 0), 0u) << help.output;
        for (const std::string& o : options)
            EXPECT_NE(help.output.find(o), std::string::npos) << command << " --help lacks " << o;
        // The other forms say the same, also after other arguments.
        for (const std::string& form : {command + " -h", "help " + command, command + " --store /nowhere --help"}) {
            Outcome other = run(form);
            EXPECT_EQ(other.status, 0) << form;
            EXPECT_EQ(other.output, help.output) << form;
        }
    }
}

TEST(CommandHelpTest, EveryOptionAUsageListsIsAccepted)
{
    for (const auto& [command, documented] : DOCUMENTED) {
        std::set<std::string> listed = optionsIn(run(command + " --help").output);
        listed.erase("--help");
        EXPECT_EQ(listed, documented) << command;
        // The parser reads every option before a command runs: the first one
        // it does not know is the probe behind the listed one.
        for (const std::string& o : listed) {
            Outcome r = run(command + " " + o + " x --no-such-option 1");
            EXPECT_EQ(r.status, 2) << command << " " << o;
            EXPECT_NE(r.output.find("unknown option --no-such-option"), std::string::npos)
                << command << " " << o << ": " << r.output;
        }
    }
}

TEST(CommandHelpTest, GeneralHelpListsTheCommandsAndUnknownNamesAreUsageErrors)
{
    for (const char* form : {"--help", "-h", "help"}) {
        Outcome r = run(form);
        EXPECT_EQ(r.status, 0) << form;
        EXPECT_EQ(r.output.rfind("Usage: harklet-server COMMAND", 0), 0u) << form << ": " << r.output;
        for (const auto& entry : DOCUMENTED)
            EXPECT_NE(r.output.find("\n  " + entry.first + " "), std::string::npos) << form << " lacks " << entry.first;
    }
    for (const char* bad : {"help frobnicate", "frobnicate --help", "help index serve"}) {
        Outcome r = run(bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << bad << ": " << r.output;
    }
    Outcome version = run("index --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("harklet-server ", 0), 0u) << version.output;
}

} // namespace
