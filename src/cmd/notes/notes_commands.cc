#include "cmd/notes/notes_commands.h"

#include "cmd/notes/tab_commands.h"

namespace torvane {
namespace {

struct IndexArgs {
  std::vector<TabMeta> index;
  static auto fields() { return std::tuple{arg("index", &IndexArgs::index, read_tab_metas)}; }
};

struct SaveTabArgs {
  std::string id;
  SessionTab tab;
  static auto fields() { return std::tuple{arg("id", &SaveTabArgs::id), arg("tab", &SaveTabArgs::tab)}; }
};

struct BulkArgs {
  std::vector<SaveTabRequest> tabs;
  static auto fields() { return std::tuple{arg("tabs", &BulkArgs::tabs)}; }
};

Result<std::optional<JsonText>> load(Core&, const IdArgs& a) { return as_json_text(TV_TRY(load_tab(notes_lock(), a.id))); }

}  // namespace

CommandRows notes_commands_rows() {
  return {
      command("load_session_index", CommandMode::Task,
              [](Core&) { return JsonText{load_session_index(notes_lock())}; }),
      command<IndexArgs>("save_session_index", CommandMode::Task,
                         [](Core&, IndexArgs a) { return save_session_index(notes_lock(), std::move(a.index)); }),
      command<IdArgs>("load_tab", CommandMode::Task, load),
      command<SaveTabArgs>("save_tab", CommandMode::Task,
                           [](Core&, const SaveTabArgs& a) { return save_tab(notes_lock(), a.id, a.tab); }),
      command<BulkArgs>("save_tabs_bulk", CommandMode::Task,
                        [](Core&, const BulkArgs& a) { return save_tabs_bulk(notes_lock(), a.tabs); }),
      command<IdArgs>("delete_tab", CommandMode::Task, [](Core&, const IdArgs& a) { return delete_tab(notes_lock(), a.id); }),
      command("prune_tab_files", CommandMode::Task, [](Core&) { return prune_tab_files(notes_lock()); }),
  };
}

}  // namespace torvane
