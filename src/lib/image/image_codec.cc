#include "lib/image/image_codec.h"

#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>  // after <cstdio>: it uses FILE
#include <jerror.h>

#include "lib/image/dib.h"
#include "lib/image/gif_decode.h"
#include "lib/image/png_decode.h"
#include "util/c_handle.h"
#include "util/try.h"

namespace torvane {
namespace {

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Bmp: return "BMP";
  }
  return "";
}

std::unexpected<Error> decode_failure(ImageFormat format, std::string_view reason) {
  return fail(std::string(format_name(format)) + " decoding failed: " + std::string(reason));
}

// The decoders that read only their own format refuse bytes that announce another.
Result<void> require_format(std::string_view bytes, ImageFormat format) {
  if (sniff_image_format(bytes) == format) return {};
  return decode_failure(format, "the data is not a " + std::string(format_name(format)) + " image");
}

std::shared_ptr<const std::uint8_t> owned_by_malloc(std::uint8_t* pixels) {
  return std::shared_ptr<const std::uint8_t>(pixels, [](const std::uint8_t* p) { std::free(const_cast<std::uint8_t*>(p)); });
}

// What libjpeg reports while it decodes: the first fault's text, and the picture's buffer, so
// that a fault raised deep in the library (by longjmp) can still free it.
struct JpegReading {
  jpeg_error_mgr errors;  // first: the library's callbacks find the rest through its address
  jpeg_progress_mgr progress;
  std::jmp_buf stop;
  char message[JMSG_LENGTH_MAX] = {};
  bool over_limit = false;
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0, height = 0;
  int channels = 0;  // 1 grey, 3 RGB, 4 Adobe CMYK
};

JpegReading& reading_of(j_common_ptr cinfo) { return *reinterpret_cast<JpegReading*>(cinfo->err); }

[[noreturn]] void stop_jpeg(j_common_ptr cinfo) {
  JpegReading& reading = reading_of(cinfo);
  (*cinfo->err->format_message)(cinfo, reading.message);
  std::longjmp(reading.stop, 1);
}

// Warnings that lose no pixel: a newer JFIF revision, an unknown Adobe colour transform (read as
// YCbCr), a damaged ICC profile (never used), and bytes skipped before a marker once the blocks
// before it were all read. Every other warning (the stream ends early, a Huffman code or a
// restart marker is wrong, a scan's data ends too soon) means rows that would be made up, so
// the picture is damaged data.
bool harmless_jpeg_warning(int code) {
  return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC || code == JWRN_EXTRANEOUS_DATA;
}

void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && !harmless_jpeg_warning(cinfo->err->msg_code)) stop_jpeg(cinfo);
}

// A progressive file may hold any number of scans, each a pass over the whole picture.
constexpr int kJpegScanLimit = 500;

void jpeg_progress(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kJpegScanLimit) {
    JpegReading& reading = reading_of(cinfo);
    std::snprintf(reading.message, sizeof reading.message, "Progressive JPEG image has more than %d scans",
                  kJpegScanLimit);
    std::longjmp(reading.stop, 1);
  }
}

// Fills `reading` or answers false with its message set (or over_limit). Only trivial objects
// live here: libjpeg leaves by longjmp. Without `keep_rows` every row is decoded into the
// same one, so `pixels` holds the last row alone.
bool read_jpeg(JpegReading& reading, const unsigned char* data, unsigned long size, bool keep_rows) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&reading.errors);
  reading.errors.error_exit = stop_jpeg;
  reading.errors.emit_message = jpeg_message;
  if (setjmp(reading.stop) != 0) {
    jpeg_destroy_decompress(&cinfo);
    std::free(reading.pixels);
    reading.pixels = nullptr;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  reading.progress.progress_monitor = jpeg_progress;
  cinfo.progress = &reading.progress;
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  reading.channels = grey ? 1 : cmyk ? 4 : 3;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  reading.width = cinfo.image_width;
  reading.height = cinfo.image_height;
  if (over_decoded_image_limit(reading.width, reading.height, static_cast<std::uint32_t>(reading.channels), 1)) {
    reading.over_limit = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t{cinfo.output_width} * static_cast<std::size_t>(reading.channels);
  reading.pixels = static_cast<std::uint8_t*>(std::malloc(keep_rows ? stride * cinfo.output_height : stride));
  if (!reading.pixels) {
    reading.over_limit = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = reading.pixels + (keep_rows ? stride * cinfo.output_scanline : 0);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);  // reads on to the end marker: a stream cut after the last row warns here
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The whole stream read as decode_jpeg reads it; `reading` holds the pixels on success.
Result<void> read_jpeg_bytes(JpegReading& reading, std::string_view bytes, bool keep_rows) {
  TV_TRY(require_format(bytes, ImageFormat::Jpeg));
  if (bytes.size() > ULONG_MAX) return decode_failure(ImageFormat::Jpeg, "the file is too large");
  if (!read_jpeg(reading, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()),
                 keep_rows)) {
    if (reading.over_limit) return fail("Memory limit exceeded");
    return decode_failure(ImageFormat::Jpeg, reading.message);
  }
  if (reading.width == 0 || reading.height == 0) {
    std::free(reading.pixels);
    reading.pixels = nullptr;
    return decode_failure(ImageFormat::Jpeg, "damaged header");
  }
  return {};
}

Result<DecodedImage> decode_jpeg(std::string_view bytes) {
  JpegReading reading;
  TV_TRY(read_jpeg_bytes(reading, bytes, true));
  std::uint8_t* pixels = reading.pixels;
  const std::size_t pixel_count = std::size_t{reading.width} * reading.height;
  if (reading.channels == 4) {
    // Adobe's inverted CMYK, as every writer of such files stores it: each colour is its ink
    // times the black, which comes out as RGB in the buffer's first three quarters.
    for (std::size_t i = 0; i < pixel_count; ++i) {
      const std::uint8_t* in = pixels + i * 4;
      const unsigned k = in[3];
      std::uint8_t* out = pixels + i * 3;
      const std::uint8_t r = static_cast<std::uint8_t>((in[0] * k + 127) / 255);
      const std::uint8_t g = static_cast<std::uint8_t>((in[1] * k + 127) / 255);
      const std::uint8_t b = static_cast<std::uint8_t>((in[2] * k + 127) / 255);
      out[0] = r, out[1] = g, out[2] = b;
    }
  }
  DecodedImage image;
  image.width = reading.width;
  image.height = reading.height;
  image.channels = reading.channels == 1 ? 1 : 3;
  image.data = owned_by_malloc(pixels);
  return image;
}

Result<DecodedImage> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) return decode_failure(ImageFormat::Webp, "the data is not a WebP image");
  DecodedImage image;
  if (features.has_animation) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return decode_failure(ImageFormat::Webp, "no decoder");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData whole{data, bytes.size()};
    CHandle<WebPAnimDecoder, WebPAnimDecoderDelete> decoder(WebPAnimDecoderNew(&whole, &options));
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
      return decode_failure(ImageFormat::Webp, "damaged animation");
    }
    if (over_decoded_image_limit(info.canvas_width, info.canvas_height, 4, 1)) return fail("Memory limit exceeded");
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
      return decode_failure(ImageFormat::Webp, "damaged animation frame");
    }
    const std::size_t length = std::size_t{info.canvas_width} * info.canvas_height * 4;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(length));
    if (!copy) return fail("Memory limit exceeded");
    std::memcpy(copy, frame, length);  // the frame belongs to the decoder
    image.width = info.canvas_width;
    image.height = info.canvas_height;
    image.channels = 4;
    image.data = owned_by_malloc(copy);
    return image;
  }
  const int channels = features.has_alpha ? 4 : 3;
  if (over_decoded_image_limit(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                 static_cast<std::uint64_t>(channels), 1)) {
    return fail("Memory limit exceeded");
  }
  int width = 0, height = 0;
  std::uint8_t* pixels = features.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &width, &height)
                                            : WebPDecodeRGB(data, bytes.size(), &width, &height);
  if (!pixels) return decode_failure(ImageFormat::Webp, "damaged data");
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = channels;
  image.data = std::shared_ptr<const std::uint8_t>(pixels, [](const std::uint8_t* p) { WebPFree(const_cast<std::uint8_t*>(p)); });
  return image;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
  bytes = bytes.substr(0, 16);
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::Png;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::Gif;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (bytes.starts_with("BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

Result<DecodedImage> decode_image(std::string_view bytes, ImageFormat format) {
  switch (format) {
    // libwebp also takes a bare VP8 or VP8L stream; a WebP file is the RIFF form WEBP.
    case ImageFormat::Webp: TV_TRY(require_format(bytes, format)); return decode_webp(bytes);
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Png: TV_TRY(require_format(bytes, format)); return decode_png(bytes);
    case ImageFormat::Gif: TV_TRY(require_format(bytes, format)); return decode_gif(bytes);
    case ImageFormat::Bmp: TV_TRY(require_format(bytes, format)); return decode_bmp(bytes);
  }
  return decode_failure(format, "no decoder");
}

Result<ImageSize> decoded_image_size(std::string_view bytes, ImageFormat format) {
  if (format == ImageFormat::Jpeg) {
    // A progressive stream keeps all its coefficients until the last scan: the picture itself
    // is not kept beside them.
    JpegReading reading;
    TV_TRY(read_jpeg_bytes(reading, bytes, false));
    std::free(reading.pixels);
    return ImageSize{reading.width, reading.height};
  }
  const DecodedImage image = TV_TRY(decode_image(bytes, format));
  return ImageSize{image.width, image.height};
}

Result<std::string> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int channels) {
  if (width > INT_MAX || height > INT_MAX) return fail("JPEG encoding failed: the image is too large");
  CHandle<void, tjDestroy> encoder(tjInitCompress());
  if (!encoder) return fail("JPEG encoding failed: no encoder");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const bool grey = channels == 1;
  // Without TJFLAG_OPTIMIZE the standard Huffman tables are used; quality 75 scales the annex K
  // quantisation tables by 50 %.
  if (tjCompress2(encoder.get(), pixels, static_cast<int>(width), 0, static_cast<int>(height),
                  grey ? TJPF_GRAY : TJPF_RGB, &jpeg, &size, grey ? TJSAMP_GRAY : TJSAMP_444, 75, 0) != 0) {
    std::string reason = tjGetErrorStr2(encoder.get());
    tjFree(jpeg);
    return fail("JPEG encoding failed: " + reason);
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

}  // namespace torvane
