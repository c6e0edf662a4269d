#include "cmd/folder/folder_browse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/access/path_norm.h"
#include "util/folder_walk.h"
#include "util/folder_entries.h"
#include "util/temp_file.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 24> kNoiseDirNames = {
    ".hg",         "out",         ".git",        ".svn",          "dist",          "venv",
    ".tox",        "build",       ".venv",       ".next",         ".nuxt",         ".idea",
    "target",      ".cache",      ".turbo",      ".gradle",       ".vscode",       "coverage",
    "__pycache__", ".mypy_cache", ".svelte-kit", "node_modules",  ".pytest_cache", ".parcel-cache",
};

// A link's entry: flagged as escaping unless its final target is the root or lies inside it.
// The target is resolved from the listed folder's descriptor and looked at through the root's,
// so nothing outside the root is ever looked at.
void classify_link(FolderEntry& entry, const FolderHandle& folder, const char* name, const FolderHandle& root) {
  entry.symlink = true;
  auto target = open_canonical_beneath(root, path_through_fd(folder.fd.fd(), folder.path, name));
  if (!target) {
    entry.escapes = !target.error().is(BeneathFailure::Unopened);
    return;
  }
  struct stat info{};
  if (::fstat(target->fd.fd(), &info) == 0) {
    entry.is_dir = S_ISDIR(info.st_mode);
    entry.size = static_cast<std::uint64_t>(info.st_size);
  }
}

}  // namespace

bool is_noise_dir_name(std::string_view name) {
  return std::find(kNoiseDirNames.begin(), kNoiseDirNames.end(), name) != kNoiseDirNames.end();
}

std::string reply_json(const FolderListing& listing) {
  static const json::OutFields<FolderEntry> entry_fields{
      .fields = {json::out_field("name", &FolderEntry::name), json::out_field("isDir", &FolderEntry::is_dir),
                 json::out_field("size", &FolderEntry::size), json::out_field("dot", &FolderEntry::dot),
                 json::out_field("noise", &FolderEntry::noise), json::out_field("symlink", &FolderEntry::symlink),
                 json::out_field("escapes", &FolderEntry::escapes),
                 json::out_field("rawName", &FolderEntry::raw_name, json::WhenNone::Omitted)},
  };
  static const json::OutFields<FolderListing> fields{
      .fields = {json::out_field("path", &FolderListing::path),
                 json::out_field("entries", &FolderListing::entries, entry_fields),
                 json::out_field("truncated", &FolderListing::truncated)},
  };
  return json::record_text(listing, fields);
}

std::string reply_json(const FolderSearchResult& result) {
  static const json::OutFields<FolderSearchResult> fields{
      .fields = {json::out_field("paths", &FolderSearchResult::paths),
                 json::out_field("truncated", &FolderSearchResult::truncated)},
  };
  return json::record_text(result, fields);
}

Result<FolderListing> list_folder(PathGate& gate, Shell& shell, const UserPath& root_text, const Names& rel) {
  const LinkedRoot linked = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Read));
  const FolderHandle& root = linked.handle();
  const FolderHandle folder = TV_TRY(linked.folder(rel, AccessKind::Read));
  struct stat info{};
  if (::fstat(folder.fd.fd(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Not a folder");
  const UniqueFd opened(::openat(folder.fd.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return fail_os(errno);
  const std::vector<StatedEntry> listed = TV_TRY(list_with_status(opened.get()));

  FolderListing listing;
  listing.path = to_utf8_lossy(folder.path.native());
  std::vector<std::string> temps;
  for (const StatedEntry& stated : listed) {
    const std::string& raw = stated.name;
    if (temp_file_writer(raw) && is_valid_utf8(raw)) temps.push_back(raw);
    FolderEntry entry;
    entry.name = to_utf8_lossy(raw);
    entry.raw_name = escaped_name(raw);
    if (S_ISLNK(stated.status.st_mode)) {
      classify_link(entry, folder, raw.c_str(), root);
    } else {
      entry.is_dir = S_ISDIR(stated.status.st_mode);
      entry.size = static_cast<std::uint64_t>(stated.status.st_size);
    }
    entry.noise = entry.is_dir && is_noise_dir_name(entry.name);
    entry.dot = entry.name.starts_with('.');
    listing.entries.push_back(std::move(entry));
  }
  // What killed saves left here goes, where this folder may be changed without asking: the
  // listing no longer shows it.
  if (!temps.empty() && linked.may_change(folder.fd.fd(), folder.path)) {
    for (const auto& name : temps) {
      if (!remove_dead_writers_temp(folder.fd.fd(), name, OwnId::Skipped)) continue;
      const std::string shown = to_utf8_lossy(name);
      std::erase_if(listing.entries, [&](const FolderEntry& entry) { return entry.name == shown; });
    }
  }
  sort_in_listing_order(
      listing.entries, [](const FolderEntry& e) { return e.is_dir; },
      [](const FolderEntry& e) -> const std::string& { return e.name; });
  if (listing.entries.size() > kListingCap) {
    listing.entries.resize(kListingCap);
    listing.truncated = true;
  }
  return listing;
}

Result<FolderSearchResult> find_in_folder(PathGate& gate, Shell& shell, const UserPath& root_text, std::string_view query) {
  const LinkedRoot linked = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Read));
  const FolderHandle& root = linked.handle();
  const std::string lowered = to_lower(query);
  const std::vector<std::string_view> terms = split_white_space(lowered);
  FolderSearchResult result;
  if (terms.empty()) return result;

  // One folder open at a time, by names from the root, the folder found last first.
  auto started = FolderWalk::start(root.fd.fd(), ".");
  if (!started) return result;
  std::size_t examined = 0;
  const auto examine_here = [&](FolderWalk& walk) -> Result<std::optional<std::vector<std::string>>> {
    std::vector<std::string> folders;
    fs::path known = root.path;
    Names shown;        // the walk's names as the commands take them
    std::string lossy;  // the names as text joined with "/", to match
    for (const auto& name : walk.names()) {
      known /= name;
      shown.push_back(command_name(name));
      if (!lossy.empty()) lossy += '/';
      lossy += to_utf8_lossy(name);
    }
    // A folder whose listing would need a grant that is not there is passed by, not asked for.
    if (!linked.may_list(walk.fd(), known)) return folders;
    // A listing cut short by the system shows what it found, as a folder that cannot be listed.
    (void)for_each_listed(walk.fd(), [&](const ListedEntry& entry) {
      if (++examined > kFindEntryCap) {
        result.truncated = true;
        return false;
      }
      if (listed_is_folder(walk.fd(), entry)) {
        if (!entry.name.starts_with('.') && !is_noise_dir_name(entry.name) && walk.depth() < kFindFolderDepth) {
          folders.emplace_back(entry.name);
        }
        return true;
      }
      std::string candidate = lossy;
      if (!candidate.empty()) candidate += '/';
      candidate += to_utf8_lossy(entry.name);
      candidate = to_lower(candidate);
      const bool all = std::all_of(terms.begin(), terms.end(),
                                   [&](std::string_view term) { return candidate.find(term) != std::string::npos; });
      if (!all) return true;
      Names names = shown;
      names.push_back(command_name(entry.name));
      result.paths.push_back(std::move(names));
      if (result.paths.size() < kFindHitCap) return true;
      result.truncated = true;
      return false;
    });
    if (result.truncated) return std::nullopt;
    return folders;
  };
  // A way up that moved meanwhile ends the search with what it found.
  (void)visit_tree(*started, FolderVisit{.list = examine_here});
  if (!result.truncated) std::sort(result.paths.begin(), result.paths.end());
  return result;
}

}  // namespace torvane
