// The user's home folder, found once at start-up (beside the data folder) and handed to every
// state that names a place below it: the gate's protected places, "~/" in SSH paths, the SSH
// known_hosts file, a listing of the home, a terminal's first folder, the trash, the web view's
// cache. Nothing else asks the environment where the home is.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace torvane {

class HomeFolder {
 public:
  struct Found {
    std::optional<std::filesystem::path> user_profile;  // USERPROFILE, when set, not empty and UTF-8
    std::optional<std::filesystem::path> home;           // HOME, the same
    std::optional<std::filesystem::path> account;        // the passwd entry's home of the effective user
    std::optional<std::filesystem::path> xdg_data_home;  // XDG_DATA_HOME, when absolute
    std::optional<std::filesystem::path> xdg_cache_home; // XDG_CACHE_HOME, when absolute
  };
  explicit HomeFolder(Found found) : found_(std::move(found)) {}

  // What the environment and the user database say now. Asked by start-up alone, which hands
  // the answer to every state; tests make their own.
  static HomeFolder from_environment();

  // The home: USERPROFILE, else HOME, else the passwd entry's; none when none is known.
  std::optional<std::filesystem::path> path() const;
  // The passwd entry's home, which no environment changes; none when the entry has none.
  const std::optional<std::filesystem::path>& account() const { return found_.account; }
  // Every home a rule about places below the home covers: path() and, where it differs, the
  // passwd entry's home, so no environment shrinks what the rule protects.
  std::vector<std::filesystem::path> guarded() const;
  // The base of the XDG folders (HOME, else the passwd entry's home), as the XDG rules name it.
  std::optional<std::filesystem::path> xdg_base() const;
  // $XDG_DATA_HOME, else xdg_base()/.local/share; none without either.
  std::optional<std::filesystem::path> data_home() const;
  // $XDG_CACHE_HOME, else xdg_base()/.cache; none without either.
  std::optional<std::filesystem::path> cache_home() const;

 private:
  Found found_;
};

}  // namespace torvane
