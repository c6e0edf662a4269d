#include "cmd/notes/notes_commands.h"

#include "cmd/notes/tab_commands.h"

namespace torvane {
namespace {

Result<Reply> load_session_index_command(Core&, Args&) {
  return Reply::json_text(load_session_index(notes_lock()));
}

Result<Reply> save_session_index_command(Core&, Args& args) {
  auto index = args.required("index", read_tab_metas);
  if (!index) return std::unexpected(index.error());
  TV_TRY_VOID(save_session_index(notes_lock(), std::move(*index)));
  return Reply::null();
}

Result<Reply> load_tab_command(Core&, Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto tab = load_tab(notes_lock(), *id);
  if (!tab) return std::unexpected(tab.error());
  if (!*tab) return Reply::null();
  return Reply::json_text(std::move(**tab));
}

Result<Reply> save_tab_command(Core&, Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto tab = args.get<SessionTab>("tab");
  if (!tab) return std::unexpected(tab.error());
  TV_TRY_VOID(save_tab(notes_lock(), *id, *tab));
  return Reply::null();
}

Result<Reply> save_tabs_bulk_command(Core&, Args& args) {
  auto tabs = args.get<std::vector<SaveTabRequest>>("tabs");
  if (!tabs) return std::unexpected(tabs.error());
  TV_TRY_VOID(save_tabs_bulk(notes_lock(), *tabs));
  return Reply::null();
}

Result<Reply> delete_tab_command(Core&, Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(id.error());
  TV_TRY_VOID(delete_tab(notes_lock(), *id));
  return Reply::null();
}

Result<Reply> prune_tab_files_command(Core&, Args&) {
  return Reply::json_text(std::to_string(prune_tab_files(notes_lock())));
}

}  // namespace

CommandRows notes_commands_rows() {
  CommandRows rows;
  rows.push_back(CommandRow{"load_session_index", CommandMode::Task, load_session_index_command});
  rows.push_back(CommandRow{"save_session_index", CommandMode::Task, save_session_index_command});
  rows.push_back(CommandRow{"load_tab", CommandMode::Task, load_tab_command});
  rows.push_back(CommandRow{"save_tab", CommandMode::Task, save_tab_command});
  rows.push_back(CommandRow{"save_tabs_bulk", CommandMode::Task, save_tabs_bulk_command});
  rows.push_back(CommandRow{"delete_tab", CommandMode::Task, delete_tab_command});
  rows.push_back(CommandRow{"prune_tab_files", CommandMode::Task, prune_tab_files_command});
  return rows;
}

}  // namespace torvane
