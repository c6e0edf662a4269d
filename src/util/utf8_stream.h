// Decoding of a byte stream (child process or terminal output) into UTF-8 text chunk by chunk.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

// Decodes `carry` followed by `chunk`. A character cut off at the end of the chunk is left in
// `carry` (at most 3 bytes) to be completed by the next chunk; each maximal invalid subpart
// becomes one U+FFFD. Never fails. `carry` belongs to one stream and lives as long as it; bytes
// still in it when the stream ends are dropped.
std::string decode_utf8_stream(std::string& carry, std::string_view chunk);

}  // namespace torvane
