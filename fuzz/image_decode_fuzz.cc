// Pictures read from disk for read_image and optimize_image: whatever format the bytes announce
// and whatever the extension claims, a decoded picture stays within the size limit, holds every
// pixel its size promises, and survives the JPEG re-encoding the editor embeds. A JPEG decodes
// only when its stream reached the end marker: one cut short is damaged data, never a picture
// whose missing rows were made up.
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "lib/image/image_codec.h"

namespace {

void check(const torvane::DecodedImage& image) {
  FUZZ_ASSERT(image.width > 0 && image.height > 0);
  FUZZ_ASSERT(image.channels >= 1 && image.channels <= 4);
  FUZZ_ASSERT(image.bytes_per_sample == 1 || image.bytes_per_sample == 2);
  const std::uint64_t size = std::uint64_t{image.width} * image.height * image.channels * image.bytes_per_sample;
  FUZZ_ASSERT(size <= torvane::kDecodedImageLimit);
  FUZZ_ASSERT(image.data != nullptr);
  // Reads the first and last byte so that a short buffer shows under AddressSanitizer.
  volatile std::uint8_t ends = image.data.get()[0] ^ image.data.get()[size - 1];
  (void)ends;
  // Small 8-bit grey and RGB pictures go through the embedding encoder and back unchanged in
  // size and colour type.
  if (image.bytes_per_sample == 1 && (image.channels == 1 || image.channels == 3) && size <= 65536) {
    auto jpeg = torvane::encode_jpeg(image.data.get(), image.width, image.height, image.channels);
    FUZZ_ASSERT(jpeg.has_value());
    auto again = torvane::decode_image(*jpeg, torvane::ImageFormat::Jpeg);
    FUZZ_ASSERT(again.has_value());
    FUZZ_ASSERT(again->width == image.width && again->height == image.height);
    FUZZ_ASSERT(again->channels == image.channels && again->bytes_per_sample == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz_bytes(data, size);
  const auto sniffed = torvane::sniff_image_format(bytes);
  for (auto format : {torvane::ImageFormat::Png, torvane::ImageFormat::Jpeg, torvane::ImageFormat::Gif,
                      torvane::ImageFormat::Webp, torvane::ImageFormat::Bmp}) {
    auto image = torvane::decode_image(bytes, format);
    // Every decoder refuses bytes that announce another format.
    if (image) FUZZ_ASSERT(sniffed == format);
    if (image && format == torvane::ImageFormat::Jpeg) {
      FUZZ_ASSERT(bytes.find("\xFF\xD9", bytes.find("\xFF\xDA")) != std::string_view::npos);
    }
    if (image) check(*image);
  }
  return 0;
}
