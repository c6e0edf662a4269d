// Bitmaps from the clipboard and BMP files: a decoded image holds exactly its pixels.
#include "cmd/image/dib.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string dib(fuzz_bytes(data, size));
  for (auto image : {torvane::decode_bmp_file(dib), torvane::decode_dib(dib)}) {
    if (image) FUZZ_ASSERT(image->pixels.size() == std::size_t{image->width} * image->height * 4);
  }
  return 0;
}
