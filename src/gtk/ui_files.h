// The user-interface files packed into the program at build time, each zstd-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvane {

struct PackedFile {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // one zstd frame
  std::size_t size;             // decompressed size
};

std::span<const PackedFile> packed_ui_files();

// The decompressed content of the packed file at `path`, decompressed on the first request and
// kept for the program's life; none when there is no such file.
std::optional<std::string_view> packed_ui_file(std::string_view path);

// The MIME type a file of the page is served with, by its extension.
std::string_view ui_mime_type(std::string_view path);

}  // namespace torvane
