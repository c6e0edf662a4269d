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

void register_file_notes_commands(Dispatcher& dispatcher) {
  dispatcher.add("file_notes_load", load_command);
  dispatcher.add("file_notes_save", save_command);
  dispatcher.add("file_notes_move", move_command);
  dispatcher.add("file_notes_delete", delete_command);
}

}  // namespace torvane
