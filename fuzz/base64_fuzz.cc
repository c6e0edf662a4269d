// Strict Base64: what decodes encodes back to the same text.
#include "fuzz/fuzz_target.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = torvane::base64_decode(fuzz_bytes(data, size));
  if (!decoded) return 0;
  FUZZ_ASSERT(torvane::base64_encode(*decoded) == fuzz_bytes(data, size));
  return 0;
}
