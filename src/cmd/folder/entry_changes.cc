#include "cmd/folder/entry_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/access/path_grants.h"
#include "lib/access/path_norm.h"
#include "util/entry_at.h"
#include "util/json_append.h"
#include "util/unicode.h"
#include "util/real_path.h"

namespace torvane {
namespace fs = std::filesystem;
namespace {

EntryPath entry_path(const fs::path& path) { return EntryPath{to_utf8_lossy(path.native())}; }

}  // namespace

Result<void> rename_no_replace(const WritableEntry& from, const WritableEntry& to) {
  return from.folder().move(from.name(), to.folder(), to.name());
}

std::string reply_json(const EntryPath& entry) {
  static const json::OutFields<EntryPath> fields{.fields = {json::out_field("path", &EntryPath::path)}};
  return json::record_text(entry, fields);
}

Result<EntryPath> folder_mkdir(PathGate& gate, Shell& shell, const UserPath& root_text, const Names& parent, std::string_view name) {
  const LinkedRoot root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Write));
  const WritableEntry target = TV_TRY(root.fresh(parent, name));
  TV_TRY(target.folder().make_folder(target.name(), 0777));
  return entry_path(target.path());
}

Result<EntryPath> folder_create_file(PathGate& gate, Shell& shell, const UserPath& root_text, const Names& parent,
                                     std::string_view name, std::string_view content) {
  const LinkedRoot root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Write));
  const WritableEntry target = TV_TRY(root.fresh(parent, name));
  // O_EXCL: a file that appeared after the check, or a link there, is never opened.
  TV_TRY(target.folder().create_file(target.name(), content, 0666));
  return entry_path(target.path());
}

Result<EntryPath> folder_rename(PathGate& gate, Shell& shell, const UserPath& root_text, const Names& rel, std::string_view name) {
  const LinkedRoot root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Write));
  const WritableEntry source = TV_TRY(root.existing(rel));
  const Names folder(rel.begin(), rel.end() - 1);
  const WritableEntry target = TV_TRY(root.fresh(folder, name));
  TV_TRY(rename_no_replace(source, target));
  return entry_path(target.path());
}

Result<EntryPath> folder_move(PathGate& gate, Shell& shell, const UserPath& root_text, const Names& rel, const Names& dest) {
  const LinkedRoot root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Write));
  const WritableEntry source = TV_TRY(root.existing(rel));
  const FolderHandle destination = TV_TRY(resolve_inside_root(root.handle(), dest));
  struct stat info{};
  if (::fstat(destination.fd.fd(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Destination is not a folder");
  // The entry as it stands, links followed: a folder (or a link to one) may not go below itself.
  const std::string through = path_through_fd(source.parent_fd(), source.path().parent_path(), source.name());
  const std::string canonical_source = real_path(through).value_or(source.path().native());
  if (::fstatat(source.parent_fd(), source.name().c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode) &&
      path_at_or_under(NormalPath(destination.path.native()), NormalPath(canonical_source))) {
    return fail("Can't move a folder into itself");
  }
  const WritableEntry target = TV_TRY(root.fresh(dest, rel.back()));
  TV_TRY(rename_no_replace(source, target));
  return entry_path(target.path());
}

Result<EntryPath> folder_rename_root(PathGate& gate, Shell& shell, const UserPath& root_text, std::string_view name) {
  const std::string own = TV_TRY(name_on_disk(name));
  const LinkedRoot linked = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Write));
  const FolderHandle& root = linked.handle();
  if (root.path == root.path.root_path()) return fail("Can't rename a filesystem root");
  // Renaming the home folder, one above it or the data folder would pull them away from under
  // the program and the user without a word.
  if (gate.is_protected_place(root.path.native())) {
    return fail(fmt::format("Access to {} was denied.", to_utf8_lossy(root.path.native())));
  }
  const fs::path target_path = root.path.parent_path() / own;
  // Both names in the one parent, the old one still the folder that was opened; the new one is
  // judged in the parent that holds it.
  WritableEntry source = TV_TRY(linked.entry_or_root({}));
  const WritableEntry target = TV_TRY(linked.admit(WalkedEntry{source.folder(), own, target_path}));
  struct stat info{};
  if (::fstatat(target.parent_fd(), target.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(fmt::format("\"{}\" already exists", name));
  }
  TV_TRY(rename_no_replace(source, target));
  return entry_path(target_path);
}

}  // namespace torvane
