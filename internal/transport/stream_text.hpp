// How a relay stream reads its text messages, on its own for the fuzz
// target that reads them.
#pragma once

#include <string_view>

namespace kestrun::transport {

// True when `text` decodes as a control message of type exactly "eof".
// Like every control reader, a member of the wrong type fails the decode.
bool isEofMarker(std::string_view text);

}  // namespace kestrun::transport
