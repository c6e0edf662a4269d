// The xmd document container, as read from a file the user opens.
#include "cmd/files/xmd.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)torvane::parse_xmd(fuzz_bytes(data, size));
  return 0;
}
