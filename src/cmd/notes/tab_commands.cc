#include "cmd/notes/tab_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "cmd/notes/lost_index.h"
#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "core/data_files.h"
#include "util/id.h"
#include "util/unicode.h"
#include "util/wall_clock.h"

namespace torvane {
namespace {

constexpr std::chrono::seconds prune_age{600};

// Offers each old, unindexed tab file of the tabs folder to `delete_tab_file`; answers how
// many went. A folder that cannot be listed is the error.
Result<std::uint64_t> prune_folder(NotesState& state, const std::unordered_set<std::string>& indexed) {
  const WallTime cutoff = wall_now().plus_seconds(-prune_age.count());
  constexpr std::string_view extension = ".json";
  std::uint64_t removed = 0;
  const DataFolder folder = tabs_folder(state.folder);
  for (const std::string& listed : TV_TRY_MAP(folder.list(), add_context("prune tab files"))) {
    std::string_view name = listed;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
    std::string id(name.substr(0, name.size() - extension.size()));
    if (indexed.contains(id) || !validate_id(id)) continue;
    auto status = folder.status(listed);
    if (!status || wall_time_of(status->st_mtim) > cutoff) continue;
    if (auto deleted = delete_tab_file(state, id); deleted && *deleted) ++removed;
  }
  return removed;
}

}  // namespace

Result<std::string> load_session_index(NotesLock& lock) {
  std::vector<TabMeta> list = TV_TRY(lock.with_lock([](NotesState& state) -> Result<std::vector<TabMeta>> {
    reload_session_index(state);
    if (state.index_read_refused) return std::unexpected(*state.index_read_refused);
    return *state.session_index_cache;
  }));
  return serialize_tab_metas(list);
}

Result<void> save_session_index(NotesLock& lock, std::vector<TabMeta> index) {
  return lock.with_lock([&](NotesState& state) {
    return save_session_index_merged(state, std::move(index));
  });
}

Result<std::optional<std::string>> load_tab(NotesLock& lock, std::string_view id) {
  auto text = TV_TRY(lock.with_lock([&](NotesState& state) { return read_stored_tab_file(state, id); }));
  if (!text) return std::optional<std::string>{};
  auto tab = parse_session_tab(*text);
  if (!tab) return std::optional<std::string>{};
  return std::optional<std::string>(serialize_session_tab(*tab));
}

Result<void> save_tab(NotesLock& lock, std::string_view id, const SessionTab& tab) {
  return lock.with_lock([&](NotesState& state) { return write_session_tab_file(state, id, tab); });
}

Result<void> save_tabs_bulk(NotesLock& lock, const std::vector<SaveTabRequest>& tabs) {
  std::string failures;
  lock.with_lock([&](NotesState& state) {
    for (const SaveTabRequest& request : tabs) {
      auto written = write_session_tab_file(state, request.id, request.tab);
      if (written) continue;
      if (!failures.empty()) failures += "; ";
      failures += request.id + ": " + written.error().message;
    }
  });
  if (!failures.empty()) return fail(std::move(failures));
  return {};
}

Result<void> delete_tab(NotesLock& lock, std::string_view id) {
  TV_TRY(lock.with_lock([&](NotesState& state) { return delete_tab_file(state, id); }));
  return {};
}

Result<std::uint64_t> prune_tab_files(NotesLock& lock) {
  return lock.with_lock([](NotesState& state) -> Result<std::uint64_t> {
    reload_session_index(state);
    if (state.index_read_refused) return std::unexpected(state.index_read_refused->with_context("prune tab files"));
    // An index that this run did not read whole, or anything saved after it, may leave out
    // tabs no one let go: nothing is removed.
    if (state.index_lost_this_run) return 0;
    // Nor a tab that a set-aside index names: the index that held it was lost, not saved.
    // Kept in its Result rather than moved out by TV_TRY_MAP: g++ 12 under the sanitizers takes
    // that move for a free of the statement expression's local (-Wfree-nonheap-object).
    auto indexed = ids_named_by_set_aside_indexes(state.folder);
    if (!indexed) return std::unexpected(add_context("prune tab files")(std::move(indexed.error())));
    for (const TabMeta& entry : *state.session_index_cache) indexed->insert(entry.id);
    return prune_folder(state, *indexed);
  });
}

}  // namespace torvane
