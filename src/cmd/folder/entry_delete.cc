#include "cmd/folder/entry_delete.h"

#include <fmt/format.h>

#include "cmd/access/path_grants.h"
#include "platform/trash/trash.h"

namespace torvane {
namespace {

std::string count_sentence(const EntryInfo& info) {
  if (!info.is_dir) return "";
  if (info.items == 0) return " It is empty.";
  if (info.items >= kEntryCountCap) return " It contains 10,000+ items.";
  return fmt::format(" It contains {} item{}.", info.items, info.items == 1 ? "" : "s");
}

}  // namespace

std::string permanent_delete_text(const EntryInfo& info) {
  return fmt::format("Permanently delete this {}?\n\n{}\n{}\nThis can't be undone.", info.is_dir ? "folder" : "file",
                     info.path, count_sentence(info));
}

Result<EntryInfo> folder_entry_info(PathGate& gate, Shell& shell, std::string_view root_text, const Names& rel) {
  const FolderHandle root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Read));
  return inspect_entry(root, rel);
}

Result<bool> folder_delete(PathGate& gate, Shell& shell, std::string_view root_text, const Names& rel, bool permanent) {
  const FolderHandle root = TV_TRY(open_linked_root(gate, shell, root_text, AccessKind::Write));
  const EntryInfo info = TV_TRY(inspect_entry(root, rel));
  if (!permanent) {
    // From the folder that holds it: the entry trashed is the one just described.
    const EntryRef entry = TV_TRY(resolve_entry_or_root(root, rel));
    auto trashed = move_to_trash_at(entry.parent.get(), entry.name);
    if (!trashed) return fail("Couldn't move to Trash: " + trashed.error().message);
    return true;
  }
  const MessageDialog dialog{std::string(kDeleteTitle), permanent_delete_text(info), MessageKind::Warning,
                             {std::string(kDeleteButton), std::string(kCancelButton)}};
  if (shell.message_blocking(dialog) != kDeleteButton) return false;
  TV_TRY(delete_entry_permanently(root, rel));
  return true;
}

}  // namespace torvane
