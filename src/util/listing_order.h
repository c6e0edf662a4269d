// The order of folder listings: folders first, then names compared after full Unicode
// lower-casing, as UTF-8 bytes. Shared by the plain directory listing and the linked folders.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/unicode.h"

namespace torvane {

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
