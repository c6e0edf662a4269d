/*
 * Binds the page's command names to the notes functions. A command with arguments names a struct
 * whose `fields()` ties each argument name to a member; its handler passes those members on with
 * the shared `NotesLock`.
 */
#include "cmd/notes/notes_commands.h"

#include "cmd/notes/tab_commands.h"

namespace torvane {
namespace {

// The list goes through `read_tab_metas`, named here as the field's reader; the other structs name
// only the member.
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

}  // namespace

// The handlers capture `notes` by reference, so the lock must outlive the rows.
CommandRows notes_commands_rows(NotesLock& notes) {
  return {
      command("load_session_index", CommandMode::Task,
              [&notes](Core&) -> Result<JsonText> { return JsonText{TV_TRY(load_session_index(notes))}; }),
      command<IndexArgs>("save_session_index", CommandMode::Task,
                         [&notes](Core&, IndexArgs a) { return save_session_index(notes, std::move(a.index)); }),
      command<IdArgs>("load_tab", CommandMode::Task,
                      [&notes](Core&, const IdArgs& a) -> Result<std::optional<JsonText>> {
                        // A failed load leaves the lambda here through TV_TRY, so the return type
                        // is spelled out to take both the error and the optional text.
                        return as_json_text(TV_TRY(load_tab(notes, a.id)));
                      }),
      command<SaveTabArgs>("save_tab", CommandMode::Task,
                           [&notes](Core&, const SaveTabArgs& a) { return save_tab(notes, a.id, a.tab); }),
      command<BulkArgs>("save_tabs_bulk", CommandMode::Task,
                        [&notes](Core&, const BulkArgs& a) { return save_tabs_bulk(notes, a.tabs); }),
      command<IdArgs>("delete_tab", CommandMode::Task, [&notes](Core&, const IdArgs& a) { return delete_tab(notes, a.id); }),
      command("prune_tab_files", CommandMode::Task, [&notes](Core&) { return prune_tab_files(notes); }),
  };
}

}  // namespace torvane
