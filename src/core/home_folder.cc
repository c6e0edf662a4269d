/*
 * Takes one snapshot of the environment and the user database, then answers from it alone.
 * from_environment() fills the Found values, and the other methods only choose among them, so
 * their answers stay the same when the environment changes later. An unusable value is dropped
 * while the snapshot is taken, which lets the choosing methods test only for presence.
 */
#include "core/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/unicode.h"

namespace torvane {
namespace {

// A value usable as a folder name that reaches the page and agents as JSON text: unset, empty
// and invalid UTF-8 count alike as none.
std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
}

// A relative value counts as unset: with XDG_DATA_HOME=data, data_home() falls back to the folder
// below the home.
std::optional<std::filesystem::path> absolute_env_folder(const char* name) {
  auto folder = env_folder(name);
  if (folder && !folder->is_absolute()) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to name; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the user has no entry, so both are checked.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so it is copied into the path before the buffer goes.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

HomeFolder HomeFolder::from_environment() {
  return HomeFolder(Found{
      .user_profile = env_folder("USERPROFILE"),
      .home = env_folder("HOME"),
      .account = account_home(),
      .xdg_data_home = absolute_env_folder("XDG_DATA_HOME"),
      .xdg_cache_home = absolute_env_folder("XDG_CACHE_HOME"),
  });
}

std::optional<std::filesystem::path> HomeFolder::path() const {
  if (found_.user_profile) return found_.user_profile;
  if (found_.home) return found_.home;
  return found_.account;
}

std::vector<std::filesystem::path> HomeFolder::guarded() const {
  std::vector<std::filesystem::path> homes;
  if (auto home = path()) homes.push_back(*home);
  // With HOME=/tmp/x and an account home of /home/u both are listed; when they are equal, one.
  // Paths are compared as written, with no links resolved.
  if (found_.account && (homes.empty() || homes.front() != *found_.account)) homes.push_back(*found_.account);
  return homes;
}

// USERPROFILE is passed over here, so path() and data_home() can lie in different trees.
std::optional<std::filesystem::path> HomeFolder::xdg_base() const {
  if (found_.home) return found_.home;
  return found_.account;
}

std::optional<std::filesystem::path> HomeFolder::data_home() const {
  if (found_.xdg_data_home) return found_.xdg_data_home;
  // HOME=/home/u gives /home/u/.local/share.
  if (auto base = xdg_base()) return *base / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> HomeFolder::cache_home() const {
  if (found_.xdg_cache_home) return found_.xdg_cache_home;
  if (auto base = xdg_base()) return *base / ".cache";
  return std::nullopt;
}

}  // namespace torvane
