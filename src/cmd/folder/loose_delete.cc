#include "cmd/folder/loose_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "cmd/folder/entry_delete.h"
#include "cmd/access/folder_handle.h"
#include "cmd/access/path_grants.h"
#include "cmd/access/path_norm.h"
#include "util/json_append.h"
#include "util/unicode.h"
#include "util/real_path.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

// Removes `name` from a checked folder, opened with no link followed.
Result<void> remove_in(const WritablePath& folder, const std::string& name, int flags) {
  const EntryRef entry = TV_TRY(open_checked_entry_in(folder, name));
  if (::unlinkat(entry.parent.get(), entry.name.c_str(), flags) != 0) return fail_os(errno);
  return {};
}

// Removes a checked folder from the folder that holds it, opened with no link followed.
Result<void> remove_checked_folder(const WritablePath& folder) {
  const EntryRef entry = TV_TRY(open_checked_entry(folder));
  if (::unlinkat(entry.parent.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) return fail_os(errno);
  return {};
}

struct Accepted {
  std::string given;
  WritablePath folder;  // the checked folder that holds the entry
  std::string name;     // the entry's own name there, never resolved: a link is the link
  std::string shown;    // the two joined, as the confirmation shows them
};

// The file's checked folder and its own name, or why the path is refused.
Result<Accepted> check_path(PathGate& gate, Shell& shell, const std::string& given) {
  auto refuse = [](std::string message) { return fail(std::move(message)); };
  const std::vector<std::string_view> names = path_components(given);
  if (!given.starts_with('/') || given.find('\0') != std::string::npos || names.empty() || names.back() == "..") {
    return refuse(fmt::format("{}: not a file path", given));
  }
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (parent.size() > 1) parent += '/';
    parent += names[i];
  }
  auto canonical = real_path(parent);
  if (!canonical) return refuse(fmt::format("{}: {}", given, canonical.error().message));
  std::string name(names.back());
  struct stat info{};
  if (::lstat((fs::path(*canonical) / name).c_str(), &info) != 0) {
    return refuse(fmt::format("{}: {}", given, os_error_text(errno)));
  }
  if (S_ISDIR(info.st_mode)) return refuse(fmt::format("{} is a folder", given));
  // The entry is removed from the folder the gate checked, by its own name, and is judged as
  // itself: a link is checked as the link, not as what it points at.
  WritablePath folder = TV_TRY(gate.ensure_writable(shell, to_utf8_lossy(*canonical)));
  TV_TRY(gate.ensure_entry_access(shell, folder, name, AccessKind::Write));
  std::string shown = (fs::path(folder.display()) / to_utf8_lossy(name)).native();
  return Accepted{given, std::move(folder), std::move(name), std::move(shown)};
}

// A folder every entry of which is in the batch (an empty one too); `batch` holds the names of
// the batch's entries in that folder.
bool left_empty(const CheckedPath& folder, const std::set<std::string>& batch) {
  if (is_protected_place(folder)) return false;
  auto opened = open_checked(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return false;
  DIR* dir = ::fdopendir(opened->get());
  if (dir == nullptr) return false;
  opened->release();
  bool all = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!batch.contains(entry->d_name)) {
      all = false;
      break;
    }
  }
  ::closedir(dir);
  return all;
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
  for (std::size_t i = 0; i < files.size() && i < shown; ++i) out += files[i] + "\n";
  if (files.size() > shown) out += fmt::format("\u2026and {} more\n", files.size() - shown);
  if (!folders.empty()) {
    out += fmt::format("\nand the folder{} left empty:\n", folders.size() >= 2 ? "s" : "");
    for (std::size_t i = 0; i < folders.size() && i < shown; ++i) out += folders[i] + "\n";
  }
  out += "\nThis can't be undone.";
  return out;
}

Result<DeleteFilesResult> delete_files(PathGate& gate, Shell& shell, const std::vector<std::string>& paths) {
  if (paths.size() > kDeleteFilesCap) return fail(fmt::format("Too many files at once (max {})", kDeleteFilesCap));
  DeleteFilesResult result;
  std::vector<Accepted> accepted;
  for (const auto& given : paths) {
    auto checked = check_path(gate, shell, given);
    if (!checked) {
      result.failed.push_back(given);
      result.errors.push_back(std::move(checked.error().message));
      continue;
    }
    accepted.push_back(std::move(*checked));
  }
  if (accepted.empty()) return result;

  std::vector<const WritablePath*> parents;
  for (const auto& entry : accepted) parents.push_back(&entry.folder);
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
      if (entry.folder.same_place(*folder)) batch.insert(entry.name);
    }
    if (!left_empty(*folder, batch)) continue;
    emptied.push_back(folder);
    emptied_text.push_back(folder->display());
  }

  std::vector<std::string> files_text;
  for (const auto& entry : accepted) files_text.push_back(entry.shown);
  const MessageDialog dialog{std::string(kDeleteTitle), delete_files_text(files_text, emptied_text),
                             MessageKind::Warning, {std::string(kDeleteButton), std::string(kCancelButton)}};
  if (shell.message_blocking(dialog) != kDeleteButton) {
    DeleteFilesResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }

  for (std::size_t i = 0; i < accepted.size(); ++i) {
    // From the checked folder, with no link followed on the way to it; unlinkat removes a link
    // itself, never what it points to.
    auto removed = remove_in(accepted[i].folder, accepted[i].name, 0);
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
