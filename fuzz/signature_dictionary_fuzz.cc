// Any bytes as the saved file whose signature dictionary the fill looks for at offset 0: the
// dictionary is read key by key. What it finds lies inside the file: a /Contents placeholder
// whole, and a /ByteRange array from its "[" to its "]".
#include "cmd/pdf/cms_signature.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file = fuzz_bytes(data, size);
  auto places = torvane::locate_signature_placeholders(file, 0);
  if (places) {
    FUZZ_ASSERT(places->contents_at + torvane::kContentsPlaceholderSize <= file.size());
    FUZZ_ASSERT(file[places->contents_at] == '<');
    FUZZ_ASSERT(places->range_open < places->range_close && places->range_close < file.size());
    FUZZ_ASSERT(file[places->range_open] == '[' && file[places->range_close] == ']');
  }
  return 0;
}
