// The image commands: a picture file as a data URL with its pixel size, and a picture shrunk
// to a box and re-encoded as a JPEG data URL for embedding. The row's gate passed the path for
// reading; the name as the request gave it says the kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/access/path_arg.h"
#include "util/error.h"

namespace torvane {

struct ImageInfo {
  std::uint32_t width = 0;  // 0 × 0 when the content could not be decoded
  std::uint32_t height = 0;
  std::string format;  // the lower-cased extension, "" when there is none
  std::string data_url;
};
std::string reply_json(const ImageInfo& info);

// The media type follows the name and the size follows the content, so the two may disagree.
Result<ImageInfo> read_image(const ReadPathArg& path);

// The decoder is chosen by the extension. `quality` is accepted and ignored: every JPEG is
// written at quality 75.
Result<std::string> optimize_image(const ReadPathArg& path, std::uint32_t max_width, std::uint32_t max_height,
                                   std::uint8_t quality);

}  // namespace torvane
