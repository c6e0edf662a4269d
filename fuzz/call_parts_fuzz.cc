// Split page calls: the input is the layout header, a newline, then the body. What joins is an
// object that holds every part under its key.
#include <string>

#include "fuzz/fuzz_target.h"
#include "gtk/call_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view layout = input.substr(0, newline);
  auto joined = torvane::join_call_parts(std::string(input.substr(newline + 1)), layout);
  if (!joined) return 0;
  FUZZ_ASSERT(joined->is_object());
  return 0;
}
