#include "cmd/files/delete_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "lib/access/delete_confirmation.h"
#include "lib/access/folder_handle.h"
#include "lib/access/loose_entry.h"
#include "lib/access/path_grants.h"
#include "util/entry_at.h"
#include "util/folder_walk.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// Removes the checked entry from its checked folder, opened with no link followed.
Result<void> remove_entry(const WritableEntryPath& checked) {
  const WritableEntry entry = TV_TRY(open_checked_entry(checked));
  return remove_entry_at(entry.parent_fd(), entry.name().c_str(), 0);
}

// Removes a checked folder from the folder that holds it, opened with no link followed.
Result<void> remove_checked_folder(const WritablePath& folder) {
  const WritableEntry entry = TV_TRY(open_checked_entry(folder));
  return remove_entry_at(entry.parent_fd(), entry.name().c_str(), AT_REMOVEDIR);
}

struct Accepted {
  std::string given;
  WritableEntryPath entry;  // the checked folder that holds it and its own name, never resolved
  std::string shown;    // the two joined, as the confirmation shows them
};

// A folder every entry of which is in the batch (an empty one too); `batch` holds the names of
// the batch's entries in that folder. One that cannot be listed to its end is not known to be
// left empty.
bool left_empty(const PathGate& gate, const ReadablePath& folder, const std::set<std::string>& batch) {
  if (gate.is_protected_place(folder)) return false;
  auto opened = open_checked(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return false;
  bool all = true;
  const auto listed = for_each_listed(opened->get(), [&](const ListedEntry& entry) {
    all = batch.contains(std::string(entry.name));
    return all;
  });
  return listed && all;
}

}  // namespace

std::string reply_json(const DeleteFilesResult& result) {
  static const json::OutFields<DeleteFilesResult> fields{
      .fields = {json::out_field("cancelled", &DeleteFilesResult::cancelled),
                 json::out_field("deleted", &DeleteFilesResult::deleted),
                 json::out_field("failed", &DeleteFilesResult::failed),
                 json::out_field("errors", &DeleteFilesResult::errors),
                 json::out_field("deletedDirs", &DeleteFilesResult::deleted_dirs)},
  };
  return json::record_text(result, fields);
}

std::string delete_files_text(const std::vector<std::string>& files, const std::vector<std::string>& folders) {
  constexpr std::size_t shown = 10;
  std::string subject = files.size() == 1 ? "this file" : fmt::format("these {} files", files.size());
  std::string out = fmt::format("Permanently delete {}?\n\n", subject);
  for (std::size_t i = 0; i < files.size() && i < shown; ++i) out += escape_for_dialog(files[i]) + "\n";
  if (files.size() > shown) out += fmt::format("\u2026and {} more\n", files.size() - shown);
  if (!folders.empty()) {
    out += fmt::format("\nand the folder{} left empty:\n", folders.size() >= 2 ? "s" : "");
    for (std::size_t i = 0; i < folders.size() && i < shown; ++i) out += escape_for_dialog(folders[i]) + "\n";
  }
  out += "\nThis can't be undone.";
  return out;
}

Result<DeleteFilesResult> delete_files(PathGate& gate, Shell& shell, const std::vector<UserPath>& paths) {
  if (paths.size() > kDeleteFilesCap) return fail(fmt::format("Too many files at once (max {})", kDeleteFilesCap));
  DeleteFilesResult result;
  std::vector<Accepted> accepted;
  for (const auto& path : paths) {
    auto checked = ensure_loose_entry(gate, shell, path);
    if (!checked) {
      result.failed.push_back(echo_text(path));
      result.errors.push_back(std::move(checked.error().message));
      continue;
    }
    std::string shown = (fs::path(checked->folder().display()) / to_utf8_lossy(checked->name())).native();
    accepted.push_back(Accepted{echo_text(path), std::move(*checked), std::move(shown)});
  }
  if (accepted.empty()) return result;

  std::vector<const WritablePath*> parents;
  for (const auto& entry : accepted) parents.push_back(&entry.entry.folder());
  std::sort(parents.begin(), parents.end(),
            [](const WritablePath* a, const WritablePath* b) { return a->place_before(*b); });
  parents.erase(std::unique(parents.begin(), parents.end(),
                            [](const WritablePath* a, const WritablePath* b) { return a->same_place(*b); }),
                parents.end());
  std::vector<const WritablePath*> emptied;
  std::vector<std::string> emptied_text;
  for (const WritablePath* folder : parents) {
    std::set<std::string> batch;
    for (const auto& entry : accepted) {
      if (entry.entry.folder().same_place(*folder)) batch.insert(entry.entry.name());
    }
    if (!left_empty(gate, *folder, batch)) continue;
    emptied.push_back(folder);
    emptied_text.push_back(folder->display());
  }

  std::vector<std::string> files_text;
  for (const auto& entry : accepted) files_text.push_back(entry.shown);
  if (!confirm_permanent_delete(shell, delete_files_text(files_text, emptied_text))) {
    DeleteFilesResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }

  for (std::size_t i = 0; i < accepted.size(); ++i) {
    // From the checked folder, with no link followed on the way to it; unlinkat removes a link
    // itself, never what it points to.
    auto removed = remove_entry(accepted[i].entry);
    if (removed) {
      result.deleted.push_back(accepted[i].given);
    } else {
      result.failed.push_back(accepted[i].given);
      result.errors.push_back(fmt::format("{}: {}", files_text[i], removed.error().message));
    }
  }
  for (std::size_t i = 0; i < emptied.size(); ++i) {
    if (remove_checked_folder(*emptied[i])) result.deleted_dirs.push_back(emptied_text[i]);
  }
  return result;
}

}  // namespace torvane
