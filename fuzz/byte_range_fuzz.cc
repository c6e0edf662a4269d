// Any bytes as a PDF file whose signatures are being read: the /ByteRange scan, then the check
// of every range it finds. A range lies within what its digits can say; a check never reads
// past the file.
#include "cmd/pdf/byte_range_scan.h"
#include "cmd/pdf/pdf_signature_check.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file = fuzz_bytes(data, size);
  for (const auto& range : torvane::find_byte_ranges(file)) {
    for (std::uint64_t number : range) FUZZ_ASSERT(number < 1'000'000'000'000ULL);
    auto check = torvane::check_signature_range(file, range);
    if (!check.problem) FUZZ_ASSERT(!check.chain.empty());
  }
  return 0;
}
