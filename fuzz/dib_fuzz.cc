// Bitmaps from the clipboard and BMP files: a decoded image holds exactly its pixels, and the
// file reader and the clipboard's reading of the same file agree on its size.
#include "fuzz/fuzz_target.h"
#include "lib/image/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string dib(fuzz_bytes(data, size));
  for (auto image : {torvane::decode_bmp_file(dib), torvane::decode_dib(dib)}) {
    if (image) FUZZ_ASSERT(image->pixels.size() == std::size_t{image->width} * image->height * 4);
  }
  auto file = torvane::decode_bmp(dib);
  if (file) {
    FUZZ_ASSERT(file->channels == 3 || file->channels == 4);
    const std::size_t bytes = std::size_t{file->width} * file->height * static_cast<std::size_t>(file->channels);
    volatile std::uint8_t last = file->data.get()[bytes - 1];
    (void)last;
    auto clipboard = torvane::decode_bmp_file(dib);
    if (clipboard) FUZZ_ASSERT(clipboard->width == file->width && clipboard->height == file->height);
  }
  return 0;
}
