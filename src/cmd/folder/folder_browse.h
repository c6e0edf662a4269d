// Browsing a linked folder: one folder's entries with the flags the page marks or hides them by,
// and finding files by words of their paths below the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/folder/linked_root.h"
#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::size_t kListingCap = 2000;
inline constexpr std::size_t kFindEntryCap = 50'000;
inline constexpr std::size_t kFindHitCap = 200;
inline constexpr std::size_t kFindFolderDepth = 31;  // names below the root a folder may have

// Build output, caches, tool and version-control folders; matched exactly, case-sensitively.
bool is_noise_dir_name(std::string_view name);

struct FolderEntry {
  std::string name;
  bool is_dir = false;  // for a link inside the root, whether its target is a folder
  std::uint64_t size = 0;
  bool dot = false;
  bool noise = false;
  bool symlink = false;
  bool escapes = false;  // a link that dangles or leads outside the linked root
  // For a name that is not UTF-8 (`name` shows it with U+FFFD), the form every command that
  // takes a name accepts for this entry (command_name); none for a UTF-8 name.
  std::optional<std::string> raw_name;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct FolderListing {
  std::string path;
  std::vector<FolderEntry> entries;
  bool truncated = false;
};
std::string reply_json(const FolderListing& listing);

struct FolderSearchResult {
  std::vector<Names> paths;
  bool truncated = false;
};
std::string reply_json(const FolderSearchResult& result);

// The folder `rel` names below the root, every entry read, sorted, at most kListingCap kept.
Result<FolderListing> list_folder(PathGate& gate, Shell& shell, const UserPath& root, const Names& rel);

// Files and links whose path below the root holds every word of the query (lower-cased). Dot
// and noise folders are not entered; the walk stops at kFindEntryCap entries or kFindHitCap hits.
Result<FolderSearchResult> find_in_folder(PathGate& gate, Shell& shell, const UserPath& root, std::string_view query);

}  // namespace torvane
