// What every harklet-server subcommand shares: its description (name, usage,
// the options it takes), the parsed command line, the exit codes, messages
// on standard error and opening the index.
#pragma once

#include "server/index/IndexFolder.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harklet::server::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_RUN = 1;
constexpr int EXIT_USAGE = 2;

struct Arguments {
    std::string command;
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

struct Command {
    const char* name;
    const char* synopsis;             // the name with its arguments, as the command list shows it
    const char* summary;              // one line for the command list
    const char* usage;                // the whole of `harklet-server NAME --help`
    std::vector<std::string> options; // every one of them takes a value
    int (*run)(const Arguments&);
};

// The commands, in the order the help lists them.
const std::vector<const Command*>& commands();
const Command* findCommand(const std::string& name);

// The help text of the index location options, which every command but copy
// takes; a literal, so that each command's usage is one constant text.
#define HARKLET_STORE_OPTIONS_USAGE                                                                                    \
    "  --store DIR|redis://HOST:PORT[,HOST:PORT...]\n"                                                                 \
    "                      the index (default $XDG_DATA_HOME/harklet-server)\n"                                        \
    "  --catalogue FILE    the track catalogue of an index folder (default catalogue.sqlite\n"                         \
    "                      in it); a Redis Cluster keeps its catalogue in the cluster\n"

void say(const std::string& line);

// Reads the arguments after the command's name; on a bad one returns none
// with the reason in `error`.
std::optional<Arguments> parseArguments(const Command& command, int argc, char** argv, std::string& error);

std::string option(const Arguments& a, const std::string& name, const std::string& fallback = "");
IndexLocation location(const Arguments& a);

// Opens the index, or says why not in one line and returns none.
std::unique_ptr<IndexFolder> openIndex(const IndexLocation& where, StoreAccess access);

// A whole decimal number within [least, most], or none.
std::optional<size_t> count(const std::string& text, size_t least, size_t most);

extern const Command INDEX_COMMAND;
extern const Command SERVE_COMMAND;
extern const Command QUERY_COMMAND;
extern const Command STATS_COMMAND;
extern const Command COPY_COMMAND;

} // namespace harklet::server::cli
