/*
 * Turns the first frame of a GIF held in memory into an RGBA canvas by driving giflib one record
 * at a time. The library pulls its bytes through a callback that moves a cursor over the caller's
 * buffer. The order of calls is fixed: open, which reads the screen size, then records up to the
 * first image descriptor, then that descriptor, then the frame's lines in stored order. Failures
 * come back as errors, and the giflib handle closes itself on every return.
 */
#include "lib/image/gif_decode.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace torvane {
namespace {

std::unexpected<Error> damaged(std::string_view why) { return fail("GIF decoding failed: " + std::string(why)); }

std::unexpected<Error> library_fault(int code) {
  // GifErrorString gives null for a code it does not know, and a null must not become a
  // string_view.
  const char* text = GifErrorString(code);
  return damaged(text ? text : "damaged data");
}

struct Source {
  std::string_view bytes;
  std::size_t at = 0;
};

// A short count is how giflib learns that the data ended.
int read_source(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<Source*>(gif->UserData);
  // `at` grows only by what was copied, so it never passes the end and the subtraction cannot
  // wrap.
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

struct CloseGif {
  void operator()(GifFileType* gif) const noexcept {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The rows of a frame in the order they are stored: interlaced frames in four passes.
std::vector<std::uint32_t> stored_row_order(std::uint32_t height, bool interlaced) {
  std::vector<std::uint32_t> rows;
  rows.reserve(height);
  if (!interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  // One start and step per pass: a height of 10 gives 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  // A pass that starts past the height adds no row.
  constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
  }
  return rows;
}

}  // namespace

Result<DecodedImage> decode_gif(std::string_view bytes) {
  Source source{bytes};
  int error = 0;
  // The handle keeps a pointer to `source` for every later read, so `source` is declared first and
  // outlives it.
  std::unique_ptr<GifFileType, CloseGif> gif(DGifOpen(&source, read_source, &error));
  if (!gif) return library_fault(error);
  const auto width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  const auto height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (width == 0 || height == 0) return damaged("damaged header");
  if (over_decoded_image_limit(width, height, 4, 1)) return fail("Memory limit exceeded");

  // This value is -1, which no pixel index equals, so without a graphic control every pixel of the
  // frame is drawn.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return library_fault(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return damaged("no frame");
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) return damaged("damaged record");
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return library_fault(gif->Error);
    // The last graphic control before the frame says which colour is transparent.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
      GraphicsControlBlock control;
      if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
    }
    // The remaining sub-blocks have to be read up to the terminator, where `block` becomes null,
    // before the next record type can be asked for.
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return library_fault(gif->Error);
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return library_fault(gif->Error);
  const GifImageDesc& frame = gif->Image;
  if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0 ||
      std::uint64_t(frame.Left) + std::uint64_t(frame.Width) > width ||
      std::uint64_t(frame.Top) + std::uint64_t(frame.Height) > height) {
    return damaged("the first frame does not lie on the canvas");
  }
  // A frame's own colour table takes precedence over the file's shared one.
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) return damaged("no colour table");

  auto owned = zeroed_pixels(std::size_t{width} * height * 4);
  if (!owned) return fail("Memory limit exceeded");
  const auto frame_width = static_cast<std::uint32_t>(frame.Width);
  std::vector<GifPixelType> line(frame_width);
  for (std::uint32_t y : stored_row_order(static_cast<std::uint32_t>(frame.Height), frame.Interlace)) {
    if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return library_fault(gif->Error);
    // Interlacing moves `y` within the frame, and the frame's offset is added after. On a canvas
    // 10 wide, row 0 of a frame at left 2, top 1 starts at byte (1 * 10 + 2) * 4 = 48.
    std::uint8_t* out = owned.get() + ((std::size_t{y} + std::size_t(frame.Top)) * width + std::size_t(frame.Left)) * 4;
    for (std::uint32_t x = 0; x < frame_width; ++x, out += 4) {
      const int index = line[x];
      // The canvas began zeroed, so a skipped pixel stays transparent black.
      if (index == transparent) continue;
      if (index < colours->ColorCount) {
        const GifColorType& c = colours->Colors[index];
        out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue;
      }
      out[3] = 255;  // an index past the table is opaque black
    }
  }
  return DecodedImage{width, height, 4, 1, std::move(owned)};
}

}  // namespace torvane
