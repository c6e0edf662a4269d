// The strict JSON reader: whatever it accepts, its compact writing reads back to the same value.
#include "fuzz/fuzz_target.h"
#include "util/json.h"
#include "util/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = torvane::json::read_value(fuzz_bytes(data, size));
  if (!value) return 0;
  const std::string written = torvane::json::write_compact(*value);
  auto again = torvane::json::read_value(written);
  FUZZ_ASSERT(again && torvane::json::write_compact(*again) == written);
  return 0;
}
