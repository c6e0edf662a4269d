/*
 * Turns a picture file into a data URL, either with its bytes unchanged and its pixel size
 * alongside, or decoded, fitted to a box and written anew as a JPEG. Both ways read through the
 * checked path but take the extension from the name in the request. For read_image the extension
 * picks the media type and a failed size lookup is no error; for optimize_image it picks the
 * decoder, and a failure to decode ends the command.
 */
#include "cmd/files/images.h"

#include <array>
#include <optional>

#include "cmd/files/binary_reads.h"
#include "cmd/files/file_extension.h"
#include "cmd/files/text_files.h"
#include "lib/access/path_grants.h"
#include "lib/image/image_codec.h"
#include "lib/image/image_resize.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/json_append.h"
#include "util/media_types.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// "Photo.JPG" gives "jpg"; a name with no extension and one ending in a dot both give "".
std::string lower_extension(std::string_view path) {
  auto extension = file_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return {};
  return to_lower(*extension);
}

// Any extension the table does not know is labelled PNG.
std::string_view read_image_media_type(std::string_view extension) {
  return media_type_of(extension, MediaUse::ImageRead).value_or("image/png");
}

struct NamedFormat {
  std::string_view extension;
  std::string_view name;
};

// Extensions of picture formats this program does not decode, with the format's name.
constexpr std::array<NamedFormat, 15> kUndecodable{{
    {"tif", "TIFF"}, {"tiff", "TIFF"}, {"ico", "ICO"}, {"tga", "TGA"}, {"dds", "DDS"},
    {"hdr", "HDR"}, {"exr", "OpenEXR"}, {"qoi", "QOI"}, {"avif", "AVIF"}, {"ff", "Farbfeld"},
    {"pbm", "PNM"}, {"pgm", "PNM"}, {"ppm", "PNM"}, {"pam", "PNM"}, {"pnm", "PNM"},
}};

// Goes by the name alone, so a PNG file named "a.jpg" is given to the JPEG decoder and fails
// there.
Result<ImageFormat> decoder_for(std::string_view path) {
  const auto written = file_extension(path);
  if (!written || written->empty()) return fail("The image format could not be determined");
  const std::string extension = ascii_lowered(*written);
  if (extension == "jpg" || extension == "jpeg" || extension == "jfif") return ImageFormat::Jpeg;
  if (extension == "png" || extension == "apng") return ImageFormat::Png;
  if (extension == "gif") return ImageFormat::Gif;
  if (extension == "webp") return ImageFormat::Webp;
  if (extension == "bmp") return ImageFormat::Bmp;
  // Checked before the general failure so that a known format is named: ".TIF" is reported as
  // TIFF.
  for (const auto& format : kUndecodable) {
    if (format.extension == extension) return fail("The image format " + std::string(format.name) + " is not supported");
  }
  // Shows the extension as written, not the lowered copy.
  return fail("The file extension ." + to_utf8_lossy(*written) + " was not recognized as an image format");
}

}  // namespace

std::string reply_json(const ImageInfo& info) {
  static const json::OutFields<ImageInfo> fields{
      .fields = {json::out_field("width", &ImageInfo::width), json::out_field("height", &ImageInfo::height),
                 json::out_field("format", &ImageInfo::format), json::out_field("data_url", &ImageInfo::data_url)},
  };
  std::string out;
  // The data URL holds the whole file in base64, so reserving for it spares repeated regrowth.
  out.reserve(info.data_url.size() + info.format.size() + 64);
  json::append_record(out, info, fields);
  return out;
}

Result<ImageInfo> read_image(const ReadPathArg& path) {
  ImageInfo info;
  // The kind the request's own name says; the checked path may name a link's target.
  info.format = lower_extension(echo_text(path.given()));
  const std::string bytes = TV_TRY(read_checked_file(*path));
  // SVG has no pixel header to read, so its size stays 0 × 0.
  if (info.format != "svg") {
    if (const auto format = sniff_image_format(bytes)) {
      if (auto size = decoded_image_size(bytes, *format)) {
        info.width = size->width;
        info.height = size->height;
      }
    }
  }
  // Base64 turns every 3 bytes into 4 characters, so a 3,000-byte file adds 4,000 to the reply.
  info.data_url = "data:" + std::string(read_image_media_type(info.format)) + ";base64," + base64_encode(bytes);
  return info;
}

Result<std::string> optimize_image(const ReadPathArg& path, std::uint32_t max_width, std::uint32_t max_height,
                                   std::uint8_t /*quality*/) {
  const std::string bytes = TV_TRY(read_checked_file(*path));
  // Comes after the read, so an unreadable file is reported ahead of an unusable extension.
  const ImageFormat format = TV_TRY(decoder_for(echo_text(path.given())));
  const DecodedImage image = TV_TRY(decode_image(bytes, format));
  const auto [width, height] = fit_image_size(image.width, image.height, max_width, max_height);
  // A decoded picture may have 2 or 4 channels or 16-bit samples, while encode_jpeg takes 1 or 3
  // channels of bytes; the encoder therefore gets its size and channel count from this result, not
  // from `image`.
  const JpegPixels pixels = jpeg_pixels(image, width, height);
  const std::string jpeg = TV_TRY(encode_jpeg(reinterpret_cast<const std::uint8_t*>(pixels.pixels.data()),
                                              pixels.width, pixels.height, pixels.channels));
  return "data:image/jpeg;base64," + base64_encode(jpeg);
}

}  // namespace torvane
