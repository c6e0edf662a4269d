// Device-independent bitmaps: as clipboards carry them (no file header) and as BMP files hold
// them, one reader for both. The data comes from other programs: every size it declares is
// checked against the bytes before use, and a bitmap whose bytes end before its last row is
// damaged. Rows may be stored bottom-up or top-down (a negative height).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/image/decoded_image.h"
#include "lib/image/rgba_image.h"
#include "util/error.h"

namespace torvane {

// A 32-bit uncompressed bitmap that declares the alpha mask 0xff000000 is turned into a
// bit-field bitmap (default colour masks when none are set), so its transparency survives.
// Only headers of 56 bytes or more carry that mask; shorter ones are left alone. Answers
// whether it changed the bitmap: the pixels of a changed one still start right after its
// header (no mask bytes follow it), which the caller passes on as the pixel offset.
bool apply_dib_alpha_fixup(std::string& dib);

// `pixel_offset`, from a BMP file's header, says where the pixels start counted from the DIB's
// first byte; without it they follow the header, masks and colour table as clipboards lay them out.
std::optional<RgbaImage> decode_dib(std::string_view dib,
                                    std::optional<std::size_t> pixel_offset = std::nullopt);

// A BMP file: its 14-byte "BM" file header dropped, then the alpha fix-up and `decode_dib`.
std::optional<RgbaImage> decode_bmp_file(std::string_view bmp);

// A BMP file read from disk, as 8-bit RGB, or RGBA when its pixel format carries alpha; pixels
// that run-length coding skips are black. Damaged data fails with "BMP decoding failed: " and
// the fault; a picture over the decoded-size limit with "Memory limit exceeded".
Result<DecodedImage> decode_bmp(std::string_view bmp);

}  // namespace torvane
