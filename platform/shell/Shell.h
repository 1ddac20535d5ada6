// Starting another program (ShellExecuteEx): the program is started directly,
// never through a shell, with the parameter as its single argument.
#pragma once

#include <string>

namespace platform {

constexpr uint32_t SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr uint32_t SEE_MASK_FLAG_NO_UI = 0x00000400;

struct ShellExecuteInfo {
    uint32_t size = 60;
    uint32_t mask = 0;
    std::u16string verb;       // empty: the default action
    std::u16string file;       // the program, found on PATH when it has no slash
    std::u16string parameters; // passed unchanged as one argument
    std::u16string directory;
    int32_t show = 1;
};

// True when the program was started.
bool shellExecuteEx(const ShellExecuteInfo& info);

} // namespace platform
