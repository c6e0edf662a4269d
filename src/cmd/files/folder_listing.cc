#include "cmd/files/folder_listing.h"


#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "lib/access/folder_handle.h"
#include "lib/access/path_grants.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;

void sort_dir_entries(std::vector<DirEntryInfo>& entries) {
  sort_in_listing_order(
      entries, [](const DirEntryInfo& e) { return e.is_dir; }, [](const DirEntryInfo& e) -> const std::string& { return e.name; });
}

namespace {

// Takes `fd` over.
Result<std::vector<DirEntryInfo>> read_dir_entries_at(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return fail_os(error);
  }
  const int dir_fd = ::dirfd(dir);
  std::vector<DirEntryInfo> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // readdir carries no size, so each entry needs one lstat-like look; it opens nothing.
    struct stat info{};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) is_dir = S_ISDIR(info.st_mode);
    const bool plain = !is_dir && !S_ISLNK(info.st_mode);
    entries.push_back(DirEntryInfo{to_utf8_lossy(name), is_dir,
                                   plain ? static_cast<std::uint64_t>(info.st_size) : 0});
  }
  ::closedir(dir);
  return entries;
}

}  // namespace

Result<DirListing> list_directory(const ReadablePath& folder) {
  // The checked folder itself, with no link followed on the way; the path shown is the one
  // checked, which is canonical.
  UniqueFd opened = TV_TRY(open_checked(folder, O_RDONLY | O_DIRECTORY));
  DirListing listing;
  listing.path = folder.display();
  listing.entries = TV_TRY(read_dir_entries_at(opened.release()));
  sort_dir_entries(listing.entries);
  return listing;
}

json::OrderedValue dir_listing_json(const DirListing& listing) {
  json::OrderedValue entries = json::OrderedValue::array();
  for (const auto& entry : listing.entries) {
    json::OrderedValue item = json::OrderedValue::object();
    item["name"] = entry.name;
    item["is_dir"] = entry.is_dir;
    item["size"] = entry.size;
    entries.push_back(std::move(item));
  }
  json::OrderedValue out = json::OrderedValue::object();
  out["path"] = listing.path;
  out["entries"] = std::move(entries);
  return out;
}

Result<DirListing> list_dir(PathGate& gate, Shell& shell, const UserPath& path) {
  if (path.empty()) return list_directory(TV_TRY(gate.ensure_readable(shell, gate.home().path().value_or(fs::path("/")).string())));
  return list_directory(TV_TRY(gate.ensure_readable(shell, path)));
}

Result<std::string> canonical_path(const ReadablePath& norm) {
  // The gate's path is canonical where it exists: opened with no link followed, it is what is
  // there, and a path that is not there gives the system's error.
  TV_TRY(open_checked(norm, O_PATH));
  return norm.display();
}

}  // namespace torvane
