// The command line's shared parts: the command table, option parsing and
// opening the index with a one-line message when it cannot be opened.
#include "server/cli/Options.h"

#include "server/fingerprint/FingerprintParams.h"

#include <algorithm>
#include <cstdio>

namespace harklet::server::cli {

// Holds what the subcommands have in common, from the command table to opening the index. A
// command is looked up by findCommand(), and its option list then steers parseArguments(), which
// fills an Arguments with plain strings. The commands read those through option(), location() and
// count(), and pass the location to openIndex(). Bad input comes back as an empty result, not as
// an exception, so each caller chooses its own exit code.
const std::vector<const Command*>& commands()
{
    // Only addresses are stored, so the table does not depend on whether the Command objects in
    // other files are initialised yet.
    static const std::vector<const Command*> all = {&INDEX_COMMAND, &SERVE_COMMAND, &QUERY_COMMAND, &STATS_COMMAND,
                                                    &COPY_COMMAND};
    return all;
}

const Command* findCommand(const std::string& name)
{
    for (const Command* c : commands())
        if (name == c->name)
            return c;
    return nullptr;
}

void say(const std::string& line) { std::fprintf(stderr, "harklet-server: %s\n", line.c_str()); }

std::optional<Arguments> parseArguments(const Command& command, int argc, char** argv, std::string& error)
{
    Arguments a;
    a.command = command.name;
    // Parsing starts after the program's name and the command's.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i)
                a.positional.emplace_back(argv[i]);
            break;
        }
        // Anything without two leading dashes is positional, "-x" included.
        if (arg.rfind("--", 0) != 0) {
            a.positional.push_back(arg);
            continue;
        }
        std::string value;
        size_t eq = arg.find('=');
        // "--jobs=4" and "--jobs 4" mean the same. In the second form the next argument is taken
        // whatever it looks like, even if it starts with dashes.
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = arg + " needs a value";
            return std::nullopt;
        }
        if (std::find(command.options.begin(), command.options.end(), arg) == command.options.end()) {
            error = "unknown option " + arg + " for " + a.command + " (see harklet-server " + a.command + " --help)";
            return std::nullopt;
        }
        // A repeated option keeps its last value.
        a.options[arg] = value;
    }
    return a;
}

std::string option(const Arguments& a, const std::string& name, const std::string& fallback)
{
    auto it = a.options.find(name);
    // The fallback is for an absent option only: "--jobs=" is present and gives an empty string.
    return it == a.options.end() ? fallback : it->second;
}

IndexLocation location(const Arguments& a)
{
    return IndexLocation::resolve(option(a, "--store"), option(a, "--catalogue"));
}

std::unique_ptr<IndexFolder> openIndex(const IndexLocation& where, StoreAccess access)
{
    try {
        return std::make_unique<IndexFolder>(where, FingerprintParams{}, access);
    } catch (const StoreError& e) {
        // The suggested command leaves out --store when the default folder was meant, so it can be
        // typed as shown.
        if (e.kind() == StoreErrorKind::MISSING)
            say("no index at " + where.store + " yet: add music with `harklet-server index" +
                (where.store == IndexLocation::defaultFolder() ? "" : " --store " + where.store) + " DIR...`");
        else if (e.kind() == StoreErrorKind::PARAMS_MISMATCH)
            say(std::string(e.what()) + " (index the music again into a new --store folder)");
        else
            say(e.what());
    } catch (const std::exception& e) {
        say(e.what());
    }
    return nullptr;
}

std::optional<size_t> count(const std::string& text, size_t least, size_t most)
{
    // Nine digits at most, so the largest value, 999999999, fits even a 32-bit unsigned long and
    // std::stoul cannot throw. The digit test also refuses signs and blanks, which std::stoul
    // would accept.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    size_t n = std::stoul(text);
    if (n < least || n > most)
        return std::nullopt;
    return n;
}

} // namespace harklet::server::cli
