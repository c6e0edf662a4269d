// A folder's entries as the page's listings show them, whether the folder is named by a whole
// path or lies below a linked root: each entry with its own status, and the listings' order
// (folders first, then names compared after full Unicode lower-casing, as UTF-8 bytes).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/unicode.h"

namespace torvane {

// An entry by its name (bytes) and its own status: a link's, never its target's.
struct StatedEntry {
  std::string name;
  struct stat status;
};

// Every entry of the folder open at `fd` (for reading), "." and ".." left out, in the folder's
// order; one that vanishes (or cannot be looked at) between the listing and its look is left
// out. Nothing is opened. The system's error when the listing fails.
Result<std::vector<StatedEntry>> list_with_status(int fd);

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

}  // namespace torvane
