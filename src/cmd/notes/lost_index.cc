#include "cmd/notes/lost_index.h"


#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/notes_store.h"
#include "core/data_files.h"
#include "util/id.h"

namespace torvane {
namespace {

const std::string kSetAsidePrefix = std::string(kSessionIndexFileName) + ".bad-";

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// An entry for each tab file in the tabs folder but those this run wrote (their writer knows
// of them), with its title and file where it reads. No file time is asked: a clock set back or
// forward would make an old tab look like this run's own.
Result<std::vector<TabMeta>> tab_files_not_written_by(const NotesState& state) {
  const std::unordered_set<std::string>& written_here = state.tab_files_written;
  std::vector<TabMeta> entries;
  constexpr std::string_view extension = ".json";
  for (const std::string& listed : TV_TRY(tabs_folder(state.folder).list())) {
    const std::string_view name = listed;
    if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
    std::string id(name.substr(0, name.size() - extension.size()));
    if (!validate_id(id) || written_here.contains(id)) continue;
    TabMeta meta{.id = id, .title = "", .file_path = ""};
    if (auto text = read_stored_tab_file(state, id); text && *text) {
      if (auto note = parse_note_file(**text)) {
        meta.title = note->title;
        meta.file_path = note->file_path;
      }
    }
    entries.push_back(std::move(meta));
  }
  return entries;
}

}  // namespace

Result<void> note_index_read(NotesState& state, IndexFileState found) {
  if (found == IndexFileState::Read || state.index_lost_this_run) return {};
  // The tab files are listed before the loss counts as noted: a listing refused names none of
  // them, and the next read tries again.
  const std::vector<TabMeta> present = TV_TRY_MAP(tab_files_not_written_by(state), add_context("list tab files"));
  state.index_lost_this_run = true;
  if (present.empty()) return {};
  // Should this fail, the mark still keeps every tab for this run.
  (void)state.folder.keep_beside(kSessionIndexFileName, serialize_tab_metas(present));
  return {};
}

Result<std::unordered_set<std::string>> ids_named_by_set_aside_indexes(const DataFolder& folder) {
  std::unordered_set<std::string> ids;
  for (const std::string& listed : TV_TRY(folder.list())) {
    const std::string_view name = listed;
    if (!name.starts_with(kSetAsidePrefix)) continue;
    auto bytes = folder.read_bytes(name);
    if (!bytes) continue;
    const std::string_view text = *bytes;
    for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
      std::size_t end = open + 1;
      while (end < text.size() && is_id_byte(text[end])) ++end;
      if (end < text.size() && text[end] == '"' && end > open + 1) ids.insert(std::string(text.substr(open + 1, end - open - 1)));
      // Each quote is tried as an opening one, so a quote lost to the damage shifts nothing.
      open = text.find('"', end);
    }
  }
  return ids;
}

}  // namespace torvane
