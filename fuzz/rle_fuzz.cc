// Run-length coded bitmap pixels: whatever the bytes, the painter writes only inside the target
// and leaves every pixel it does not paint as it was filled.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "lib/image/rle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the coding and a small target, so that runs reach past its edges.
  const int bits = data[0] & 1 ? 4 : 8;
  const std::uint32_t width = data[1] % 40 + 1, height = data[2] % 40 + 1;
  const int channels = data[0] & 2 ? 4 : 3;
  const std::vector<torvane::RleColour> palette = {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}};
  // Exactly the target's bytes, so that a write past it shows under AddressSanitizer.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels, 9);
  const std::string_view coded = fuzz_bytes(data + 3, size - 3);
  (void)torvane::paint_rle(coded, bits, palette, torvane::RleTarget{pixels.data(), width, height, channels});
  for (std::uint8_t byte : pixels) FUZZ_ASSERT(byte <= 3 || byte == 9 || byte == 255);
  return 0;
}
