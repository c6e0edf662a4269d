/*
 * Finds packed files by path, decompressing each on demand into a static map, and picks their MIME
 * type from the extension.
 */
#include "gtk/ui_files.h"
#include "util/media_types.h"

#include <zstd.h>

#include <map>
#include <mutex>

namespace torvane {

std::optional<std::string_view> packed_ui_file(std::string_view path) {
  // Held for the program's life: a file is decompressed once, however often it is asked for.
  static std::mutex mutex;
  static std::map<std::string_view, std::string> decompressed;
  for (const auto& file : packed_ui_files()) {
    if (file.path != path) continue;
    std::lock_guard lock(mutex);
    if (auto it = decompressed.find(file.path); it != decompressed.end()) return it->second;
    std::string out(file.size, '\0');
    std::size_t n = ZSTD_decompress(out.data(), out.size(), file.compressed.data(), file.compressed.size());
    // A failed or short result is not stored: the caller gets none, and the next request tries
    // again.
    if (ZSTD_isError(n) || n != file.size) return std::nullopt;
    // Map entries do not move and are not erased here, so the view holds after the lock is
    // released.
    return decompressed.emplace(file.path, std::move(out)).first->second;
  }
  return std::nullopt;
}

std::string_view ui_mime_type(std::string_view path) {
  // The last dot counts: `/app.min.js` gives `js`.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  return media_type_of(path.substr(dot + 1), MediaUse::UiFile).value_or("application/octet-stream");
}

}  // namespace torvane
