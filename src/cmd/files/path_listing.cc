#include "cmd/files/path_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "lib/access/folder_handle.h"
#include "lib/access/path_grants.h"
#include "util/folder_entries.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;

void sort_dir_entries(std::vector<DirEntryInfo>& entries) {
  sort_in_listing_order(
      entries, [](const DirEntryInfo& e) { return e.is_dir; }, [](const DirEntryInfo& e) -> const std::string& { return e.name; });
}

Result<DirListing> list_directory(const ReadablePath& folder) {
  // The checked folder itself, with no link followed on the way; the path shown is the one
  // checked, which is canonical.
  UniqueFd opened = TV_TRY(open_checked(folder, O_RDONLY | O_DIRECTORY));
  DirListing listing;
  listing.path = folder.display();
  const std::vector<StatedEntry> listed = TV_TRY(list_with_status(opened.get()));
  for (const StatedEntry& entry : listed) {
    const bool is_dir = S_ISDIR(entry.status.st_mode);
    const bool plain = !is_dir && !S_ISLNK(entry.status.st_mode);
    listing.entries.push_back(
        DirEntryInfo{to_utf8_lossy(entry.name), is_dir, plain ? static_cast<std::uint64_t>(entry.status.st_size) : 0});
  }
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
