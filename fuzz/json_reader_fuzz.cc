// The strict JSON reader: whatever it accepts, its compact writing reads back to the same value;
// its two forms (the tree and the generic value built straight from the text) agree on every
// input, down to the error and its position.
#include "fuzz/fuzz_target.h"
#include "util/json.h"
#include "util/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_bytes(data, size);
  auto value = torvane::json::read_value(text);
  auto node = torvane::json::read_node(text);
  FUZZ_ASSERT(value.has_value() == node.has_value());
  if (!value) {
    FUZZ_ASSERT(value.error() == node.error());
    return 0;
  }
  FUZZ_ASSERT(torvane::json::value_from_node(*node) == *value);
  const std::string written = torvane::json::write_compact(*value);
  auto again = torvane::json::read_value(written);
  FUZZ_ASSERT(again && torvane::json::write_compact(*again) == written);
  return 0;
}
