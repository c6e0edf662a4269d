// Browsing the file system for the page: one folder's entries, folders first and then by
// lower-cased name, and the canonical form of a path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "util/error.h"
#include "util/json.h"
#include "util/unicode.h"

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

// Stable: folders first, then by the name under full Unicode lower-casing as UTF-8 bytes. The
// key is lowered once per entry.
template <class T, class IsDir, class Name>
void sort_in_listing_order(std::vector<T>& entries, IsDir is_dir, Name name) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(to_lower(name(entry)), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (is_dir(a.second) != is_dir(b.second)) return is_dir(a.second);
    return a.first < b.first;  // std::string compares bytes as unsigned char
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}
void sort_dir_entries(std::vector<DirEntryInfo>& entries);

// The folder's entries in listing order, "." and ".." left out; an entry that vanishes or
// cannot be examined while listing is skipped.
Result<std::vector<DirEntryInfo>> read_dir_entries(const std::filesystem::path& folder);

// The listing of an already checked folder, sorted.
Result<DirListing> list_directory(const std::filesystem::path& folder);

// {"path": …, "entries": [{"name", "is_dir", "size"}, …]} in that key order.
json::OrderedValue dir_listing_json(const DirListing& listing);

// The commands, run on the blocking pool. An empty path lists HOME (when set and UTF-8, else
// "/") without asking for a grant.
Result<DirListing> list_dir(Shell& shell, std::string_view path);
Result<std::string> canonical_path(Shell& shell, std::string_view path);

}  // namespace torvane
