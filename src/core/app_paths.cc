#include "core/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/hash.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// An environment value usable as text; invalid UTF-8 counts as unset, since the folders named
// here reach the page and agents as JSON text, which such a name cannot be.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> account_home_dir() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::string> user_profile_text() {
  if (std::getenv("USERPROFILE") != nullptr) return env_text("USERPROFILE");
  return env_text("HOME");
}

std::filesystem::path app_data_dir() {
  if (auto appdata = env_text("APPDATA")) return std::filesystem::path(*appdata) / "torvane";
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return std::filesystem::path(*xdg) / "torvane";
  }
  auto home = env_text("HOME");
  if (!home || home->empty()) home = account_home_dir();
  if (home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share" / "torvane";
  return std::filesystem::path(".") / "torvane";
}

std::filesystem::path web_view_data_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path cache;
  if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    cache = *xdg;
  } else {
    auto home = env_text("HOME");
    if (!home || home->empty()) home = account_home_dir();
    cache = home && !home->empty() ? std::filesystem::path(*home) / ".cache" : std::filesystem::path(".");
  }
  // One folder per data folder, as the program runs once per data folder.
  return cache / "torvane" / fmt::format("webkit-{:016x}", fnv1a_64(data_dir.string()));
}

std::optional<std::filesystem::path> home_dir() {
  const char* value = std::getenv("USERPROFILE");
  if (value == nullptr) value = std::getenv("HOME");
  if (value == nullptr) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(value, error);
  if (error) return std::filesystem::path(value);
  return canonical;
}

}  // namespace torvane
