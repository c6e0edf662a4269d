#include "cmd/file_notes/file_notes_commands.h"

#include "cmd/file_notes/file_notes.h"

namespace torvane {
namespace {

Result<Reply> load_command(Core&, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto text = file_notes_load(*path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Reply::null();
  return Reply::json_text(std::move(**text));
}

Result<Reply> save_command(Core&, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto notes = args.get<FileNotes>("notes");
  if (!notes) return std::unexpected(notes.error());
  TV_TRY_VOID(file_notes_save(*path, std::move(*notes)));
  return Reply::null();
}

Result<Reply> move_command(Core&, Args& args) {
  auto from = args.get<std::string>("from");
  if (!from) return std::unexpected(from.error());
  auto to = args.get<std::string>("to");
  if (!to) return std::unexpected(to.error());
  TV_TRY_VOID(file_notes_move(*from, *to));
  return Reply::null();
}

Result<Reply> delete_command(Core&, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  TV_TRY_VOID(file_notes_delete(*path));
  return Reply::null();
}

}  // namespace

CommandRows file_notes_commands_rows() {
  CommandRows rows;
  rows.push_back(CommandRow{"file_notes_load", CommandMode::Task, load_command});
  rows.push_back(CommandRow{"file_notes_save", CommandMode::Task, save_command});
  rows.push_back(CommandRow{"file_notes_move", CommandMode::Task, move_command});
  rows.push_back(CommandRow{"file_notes_delete", CommandMode::Task, delete_command});
  return rows;
}

}  // namespace torvane
