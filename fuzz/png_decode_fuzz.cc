// PNG files from disk and the clipboard: whatever the bytes, a decoded picture holds every pixel
// its size promises, in the layout asked for, within the limit; the clipboard's RGBA reading
// agrees with the file's own layout on size.
#include "fuzz/fuzz_target.h"
#include "lib/image/png_decode.h"

namespace {

std::uint64_t bytes_of(const torvane::DecodedImage& image) {
  return std::uint64_t{image.width} * image.height * static_cast<std::uint64_t>(image.channels * image.bytes_per_sample);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz_bytes(data, size);
  // A small limit, so that the fuzzer's pictures also meet it.
  constexpr std::uint64_t kLimit = 1 << 24;
  auto own = torvane::decode_png(bytes, torvane::PngLayout::Own, kLimit);
  auto rgba = torvane::decode_png(bytes, torvane::PngLayout::Rgba8, kLimit * 4);
  if (own) {
    FUZZ_ASSERT(own->width > 0 && own->height > 0 && own->data != nullptr);
    FUZZ_ASSERT(own->channels >= 1 && own->channels <= 4);
    FUZZ_ASSERT(own->bytes_per_sample == 1 || own->bytes_per_sample == 2);
    FUZZ_ASSERT(bytes_of(*own) <= kLimit);
    volatile std::uint8_t last = own->data.get()[bytes_of(*own) - 1];  // the whole buffer is there
    (void)last;
  }
  if (rgba) {
    FUZZ_ASSERT(rgba->channels == 4 && rgba->bytes_per_sample == 1);
    volatile std::uint8_t last = rgba->data.get()[bytes_of(*rgba) - 1];
    (void)last;
  }
  // The two readings differ only in their output: both read the file whole or both refuse it,
  // unless only the wider one passed its limit.
  if (own && rgba) FUZZ_ASSERT(own->width == rgba->width && own->height == rgba->height);
  if (rgba && !own) FUZZ_ASSERT(own.error().message == "Memory limit exceeded");
  if (own && !rgba) FUZZ_ASSERT(rgba.error().message == "Memory limit exceeded");
  return 0;
}
