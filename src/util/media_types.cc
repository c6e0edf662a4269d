/*
 * Scans one constant table from the top in either direction, extension to media type or back. A
 * row matches when its text is equal and its bit mask contains the asked use, so both lookups
 * apply the same filter, and the order of the rows decides between several matches.
 */
#include "util/media_types.h"

#include <array>

namespace torvane {
namespace {

// The enum values are single bits, so rows can join them with |; a new use needs a free bit of the
// eight.
constexpr std::uint8_t kUi = static_cast<std::uint8_t>(MediaUse::UiFile);
constexpr std::uint8_t kAsset = static_cast<std::uint8_t>(MediaUse::Asset);
constexpr std::uint8_t kImage = static_cast<std::uint8_t>(MediaUse::ImageRead);
constexpr std::uint8_t kBinary = static_cast<std::uint8_t>(MediaUse::BinaryRead);

struct MediaRow {
  std::string_view extension;
  std::string_view media_type;
  // For example jpeg holds 4 | 8 = 12, so it serves ImageRead but not Asset (12 & 2 = 0).
  std::uint8_t uses;
};

// For a media type with several extensions the first row is the one a use writes.
constexpr std::array<MediaRow, 23> kMediaRows{{
    {"html", "text/html", kUi},
    {"js", "text/javascript", kUi},
    {"mjs", "text/javascript", kUi},
    {"css", "text/css", kUi},
    {"json", "application/json", kUi},
    {"txt", "text/plain", kUi},
    {"ico", "image/x-icon", kUi},
    {"woff2", "font/woff2", kUi},
    {"woff", "font/woff", kUi},
    {"ttf", "font/ttf", kUi},
    {"wasm", "application/wasm", kUi},
    {"png", "image/png", kUi | kAsset | kImage | kBinary},
    {"jpg", "image/jpeg", kAsset | kImage | kBinary},
    {"jpeg", "image/jpeg", kImage | kBinary},
    {"gif", "image/gif", kAsset | kImage | kBinary},
    {"webp", "image/webp", kAsset | kImage | kBinary},
    {"svg", "image/svg+xml", kUi | kAsset | kImage | kBinary},
    {"bmp", "image/bmp", kAsset | kImage},
    {"avif", "image/avif", kAsset},
    {"mp4", "video/mp4", kBinary},
    {"webm", "video/webm", kBinary},
    {"mov", "video/quicktime", kBinary},
    {"pdf", "application/pdf", kBinary},
}};

bool serves(const MediaRow& row, MediaUse use) { return (row.uses & static_cast<std::uint8_t>(use)) != 0; }

}  // namespace

std::optional<std::string_view> media_type_of(std::string_view extension, MediaUse use) {
  for (const MediaRow& row : kMediaRows) {
    if (row.extension == extension && serves(row, use)) return row.media_type;
  }
  return std::nullopt;
}

std::optional<std::string_view> extension_of(std::string_view media_type, MediaUse use) {
  for (const MediaRow& row : kMediaRows) {
    // image/jpeg for Asset gives jpg; for UiFile both rows fail the mask test and the result is
    // none.
    if (row.media_type == media_type && serves(row, use)) return row.extension;
  }
  return std::nullopt;
}

}  // namespace torvane
