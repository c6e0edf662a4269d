// The one table of file extensions and their media types. Each use serves its own set (the
// page's files, stored assets, image reads, binary reads), so a row says which uses know it;
// a use never sees another's extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvane {

enum class MediaUse : std::uint8_t {
  UiFile = 1,      // files of the page, served by the shell
  Asset = 2,       // pasted and dropped images kept under content-hash names
  ImageRead = 4,   // images read into data URLs
  BinaryRead = 8,  // files read as raw bytes for the page
};

// The media type of a lower-case extension (no dot) for `use`; none when that use does not
// know it. Extensions are matched exactly.
std::optional<std::string_view> media_type_of(std::string_view extension, MediaUse use);

// The first extension the table gives `media_type` (lower case, no parameters) for `use`.
std::optional<std::string_view> extension_of(std::string_view media_type, MediaUse use);

}  // namespace torvane
