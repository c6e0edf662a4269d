#include "util/utf8_stream.h"

#include <utility>

#include "util/unicode.h"

namespace torvane {

std::string decode_utf8_stream(std::string& carry, std::string_view chunk) {
  // Only a carried partial character forces a joined copy; most chunks are decoded in place.
  std::string joined;
  std::string_view input = chunk;
  if (!carry.empty()) {
    joined = std::exchange(carry, std::string());
    joined.append(chunk);
    input = joined;
  }

  std::string out;
  out.reserve(input.size());
  while (auto error = utf8_error(input)) {
    out.append(input.substr(0, error->valid_up_to));
    if (error->incomplete()) {
      carry.assign(input.substr(error->valid_up_to));
      return out;
    }
    append_utf8(out, kReplacementCharacter);
    input.remove_prefix(error->valid_up_to + error->error_len);
  }
  out.append(input);
  return out;
}

}  // namespace torvane
