// GIF files from disk: whatever the bytes, a decoded canvas is RGBA, within the limit, and
// holds every pixel its size promises.
#include "fuzz/fuzz_target.h"
#include "lib/image/gif_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = torvane::decode_gif(fuzz_bytes(data, size));
  if (!image) {
    FUZZ_ASSERT(!image.error().message.empty());
    return 0;
  }
  FUZZ_ASSERT(image->width > 0 && image->height > 0 && image->channels == 4 && image->bytes_per_sample == 1);
  const std::uint64_t bytes = std::uint64_t{image->width} * image->height * 4;
  FUZZ_ASSERT(bytes <= torvane::kDecodedImageLimit);
  volatile std::uint8_t last = image->data.get()[bytes - 1];
  (void)last;
  return 0;
}
