/*
 * Describes or removes one entry reached from a linked folder's root. Each call opens the root
 * anew with its own access kind, so a delete relies on nothing an earlier description found.
 */
#include "cmd/folder/entry_delete.h"

#include <fmt/format.h>

#include "lib/access/delete_confirmation.h"
#include "lib/access/path_grants.h"
#include "platform/trash/trash.h"

namespace torvane {
namespace {

std::string count_sentence(const EntryInfo& info) {
  if (!info.is_dir) return "";
  if (info.items == 0) return " It is empty.";
  // The figure in this text is fixed, so it has to change together with kEntryCountCap.
  if (info.items >= kEntryCountCap) return " It contains 10,000+ items.";
  return fmt::format(" It contains {} item{}.", info.items, info.items == 1 ? "" : "s");
}

}  // namespace

std::string permanent_delete_text(const EntryInfo& info) {
  return fmt::format("Permanently delete this {}?\n\n{}\n{}\nThis can't be undone.", info.is_dir ? "folder" : "file",
                     escape_for_dialog(info.path), count_sentence(info));
}

Result<EntryInfo> folder_entry_info(PathGate& gate, Shell& shell, const UserPath& root_text, const Names& rel) {
  const LinkedRoot root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Read));
  // Counting the tree lists into it.
  return inspect_entry(TV_TRY(root.entry_or_root_to_read(rel)));
}

// An empty `rel` stands for the linked folder itself, which is then what gets deleted.
Result<bool> folder_delete(PathGate& gate, Shell& shell, const UserPath& root_text, const Names& rel, bool permanent) {
  const LinkedRoot root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Write));
  // One walk: the entry judged, described and removed is the same one, from the folder that
  // holds it.
  const WritableEntry entry = TV_TRY(root.entry_or_root(rel));
  // Runs for the trash too, so an entry that can't be inspected is left in place either way.
  const EntryInfo info = TV_TRY(inspect_entry(entry));
  if (!permanent) {
    auto trashed = move_to_trash_at(entry.parent_fd(), entry.name(), gate.home().data_home());
    // A failed move ends here as an error and never falls through to the permanent delete.
    if (!trashed) return fail("Couldn't move to Trash: " + trashed.error().message);
    return true;
  }
  if (!confirm_permanent_delete(shell, permanent_delete_text(info))) return false;
  TV_TRY(delete_entry_permanently(entry));
  return true;
}

}  // namespace torvane
