// GIF pictures from outside bytes, through giflib: the first frame, drawn on the file's canvas.
#pragma once

#include <string_view>

#include "lib/image/decoded_image.h"
#include "util/error.h"

namespace torvane {

// The canvas as 8-bit RGBA: the first frame's pixels where it lies, transparent black around it
// and under its transparent colour. Nothing after the first frame is read. Damaged data (a
// frame whose data ends early, one that reaches past the canvas, no colour table) fails with
// "GIF decoding failed: " and the fault; a canvas over the decoded-size limit with "Memory
// limit exceeded".
Result<DecodedImage> decode_gif(std::string_view bytes);

}  // namespace torvane
