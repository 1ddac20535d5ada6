// The identification server's reply, turned into a Tag. The body is a prefix
// (bytes up to the first zero byte, the zero and three more bytes), then the
// element text up to the next zero byte, in which each value stands between
// an opening and a closing tag such as <ARTIST> and </ARTIST>.
// parseReplyText depends on nothing but the bytes it is given.
#pragma once

#include "tags/Tag.h"

#include <functional>
#include <string_view>

namespace harklet {

// Receives the log lines the parser writes.
using ReplyLog = std::function<void(std::string_view)>;

// The tag the reply names, numbered with `number`; none when the body holds
// none of the elements or its prefix runs past the bytes given. Reads only
// body's bytes (the end of body stands for the terminating zero).
TagPointer parseReplyText(std::string_view body, int32_t number, const ReplyLog& log = {});
// The same with a number taken from the TagStore (one for every reply, song or
// not) and the log lines going to the program's log.
TagPointer parseReply(std::string_view body);

} // namespace harklet
