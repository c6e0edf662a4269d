#include "core/app_paths.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/hash.h"
#include "util/unicode.h"

namespace torvane {

std::filesystem::path app_data_dir(const HomeFolder& home) {
  // Invalid UTF-8 counts as unset: the folder's name reaches the page and agents as JSON text.
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && is_valid_utf8(appdata)) {
    return std::filesystem::path(appdata) / "torvane";
  }
  if (auto data = home.data_home()) return *data / "torvane";
  return std::filesystem::path(".") / "torvane";
}

std::filesystem::path web_view_data_dir(const HomeFolder& home, const std::filesystem::path& data_dir) {
  const std::filesystem::path cache = home.cache_home().value_or(std::filesystem::path("."));
  // One folder per data folder, as the program runs once per data folder.
  return cache / "torvane" / fmt::format("webkit-{:016x}", fnv1a_64(data_dir.string()));
}

}  // namespace torvane
