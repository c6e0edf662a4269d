// UTF-8 validation: the fast validator finds the first error exactly where the table says.
#include "fuzz/fuzz_target.h"
#include "tests/support/utf8_reference.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz_bytes(data, size);
  const auto error = torvane::utf8_error(bytes);
  const auto expected = torvane::testing::utf8_first_error(bytes);
  FUZZ_ASSERT(error.has_value() == expected.has_value());
  FUZZ_ASSERT(!error || error->valid_up_to == *expected);
  return 0;
}
