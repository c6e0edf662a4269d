// Browsing the file system by whole paths: the entries of the folder a path names, folders
// first and then by lower-cased name, and the canonical form of a path. (Folders below a linked
// root are browsed by cmd/folder.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane {

struct DirEntryInfo {
  std::string name;  // final component; bytes that are not UTF-8 become U+FFFD
  bool is_dir = false;  // a folder that is not a link
  std::uint64_t size = 0;  // 0 for folders and links
  friend bool operator==(const DirEntryInfo&, const DirEntryInfo&) = default;
};

struct DirListing {
  std::string path;  // the listed folder, canonical when it can be
  std::vector<DirEntryInfo> entries;
};

void sort_dir_entries(std::vector<DirEntryInfo>& entries);

// The listing of a checked folder, opened with no link followed: its entries in listing order,
// "." and ".." left out; an entry that vanishes or cannot be examined while listing is skipped.
// The system's error when the folder cannot be listed.
Result<DirListing> list_directory(const ReadablePath& folder);

// {"path": …, "entries": [{"name", "is_dir", "size"}, …]} in that key order.
json::OrderedValue dir_listing_json(const DirListing& listing);

// The commands, run on the blocking pool. An empty path lists HOME (when set and UTF-8, else
// "/"), which needs no grant: the path's check depends on it, so list_dir asks the gate itself.
// canonical_path answers the path the row's gate passed, once it is there.
Result<DirListing> list_dir(PathGate& gate, Shell& shell, const UserPath& path);
Result<std::string> canonical_path(const ReadablePath& checked);

}  // namespace torvane
