// harklet-server: the identification server's command line. Each subcommand
// lives in a file of its own under cli/ (its usage, its options, its run);
// this file picks the command and answers --help, -h, help and --version.
// Messages are one line each on standard error, the answers of query and
// stats go to standard output.
#include "server/cli/Options.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using namespace harklet::server::cli;

namespace {

void printGeneralUsage()
{
    std::printf("Usage: harklet-server COMMAND [OPTION]... [ARGUMENT]...\n"
                "Index folders of music and answer Harklet's identification requests.\n"
                "\n"
                "Commands:\n");
    for (const Command* c : commands())
        std::printf("  %-30s %s\n", c->synopsis, c->summary);
    std::printf("  %-30s %s\n", "help [COMMAND]", "this text, or the options of COMMAND");
    std::printf("\n"
                "Options of every command:\n"
                "  --help, -h          the command's usage and options\n"
                "  --version           the program's version\n"
                "\n"
                "`harklet-server COMMAND --help` lists a command's options.\n");
}

bool isHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

std::string commandList()
{
    std::string names;
    for (const Command* c : commands())
        names += (names.empty() ? "" : ", ") + std::string(c->name);
    return names;
}

} // namespace

int main(int argc, char** argv)
{
    // A write past the file size limit (ulimit -f) is an error the store
    // reports by its cause, not a signal that ends the process.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("harklet-server %s\n", HARKLET_VERSION);
            return EXIT_OK;
        }
    if (argc < 2) {
        say("no command given (" + commandList() + "; see --help)");
        return EXIT_USAGE;
    }
    std::string name = argv[1];
    if (isHelp(argv[1]) || name == "help") {
        if (name != "help" || argc == 2) {
            printGeneralUsage();
            return EXIT_OK;
        }
        const Command* command = findCommand(argv[2]);
        if (!command || argc > 3) {
            say(command ? "help names one command" : "no command " + std::string(argv[2]) + " (" + commandList() + ")");
            return EXIT_USAGE;
        }
        std::fputs(command->usage, stdout);
        return EXIT_OK;
    }
    const Command* command = findCommand(name);
    if (!command) {
        say("unknown command " + name + " (" + commandList() + "; see --help)");
        return EXIT_USAGE;
    }
    for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (isHelp(argv[i])) {
            std::fputs(command->usage, stdout);
            return EXIT_OK;
        }
    std::string error;
    auto arguments = parseArguments(*command, argc, argv, error);
    if (!arguments) {
        say(error);
        return EXIT_USAGE;
    }
    try {
        return command->run(*arguments);
    } catch (const std::exception& e) {
        say(e.what());
        return EXIT_FAILURE_RUN;
    }
}
