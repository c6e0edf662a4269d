#include "cmd/notes/session_index.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "cmd/notes/lost_index.h"
#include "core/data_files.h"

namespace torvane {

SessionIndexRead read_session_index_file(const DataFolder& folder) {
  DataFileRead read = folder.read(kSessionIndexFileName);
  switch (read.found) {
    case DataFileFound::Missing:
      return SessionIndexRead{IndexFileState::Missing, {}, {}};
    case DataFileFound::Damaged:
      return SessionIndexRead{IndexFileState::Unreadable, {}, {}};
    case DataFileFound::Unreadable:
      // A folder in its place holds no index: as lost as a damaged one.
      if (read.folder_in_place()) return SessionIndexRead{IndexFileState::Unreadable, {}, {}};
      return SessionIndexRead{IndexFileState::Refused, {}, read.error.with_context("read session index")};
    case DataFileFound::Bytes:
      break;
  }
  auto entries = parse_session_index(read.bytes);
  if (!entries) return SessionIndexRead{IndexFileState::Unreadable, {}, {}};
  return SessionIndexRead{IndexFileState::Read, std::move(*entries), {}};
}

std::vector<TabMeta> read_session_index(const DataFolder& folder) { return read_session_index_file(folder).entries; }

IndexFileState reload_session_index(NotesState& state) {
  SessionIndexRead read = read_session_index_file(state.folder);
  // A refused read found nothing out: no loss is noted, and the empty list only stands in.
  if (read.state == IndexFileState::Refused) {
    state.index_read_refused = std::move(read.error);
  } else if (auto noted = note_index_read(state, read.state); !noted) {
    // A lost index whose tab files could not be listed is refused the same way until they can:
    // a save over it, or a prune, would forget the tabs it named.
    state.index_read_refused = noted.error().with_context("read session index");
  } else {
    state.index_read_refused.reset();
  }
  set_cached_session_index(state, std::move(read.entries));
  return read.state;
}

const std::vector<TabMeta>& cached_session_index(NotesState& state) {
  if (!state.session_index_cache || state.index_read_refused) reload_session_index(state);
  return *state.session_index_cache;
}

void set_cached_session_index(NotesState& state, std::vector<TabMeta> list) {
  state.session_index_cache = std::make_shared<const std::vector<TabMeta>>(std::move(list));
}

Result<void> write_session_index(NotesState& state, std::vector<TabMeta> list) {
  // A list made from the stand-in of a refused read would drop every entry the file holds.
  if (state.index_read_refused) {
    Error refused = *state.index_read_refused;
    state.session_index_cache.reset();
    return std::unexpected(refused.with_context("write session index"));
  }
  TV_TRY_MAP(state.folder.create(), add_context("create config dir"));
  const std::string text = serialize_tab_metas(list);
  auto written = state.folder.replace(kSessionIndexFileName, text, [](std::string_view old) { return parse_session_index(old).has_value(); });
  if (!written) {
    state.session_index_cache.reset();
    return std::unexpected(written.error().with_context("write session index"));
  }
  set_cached_session_index(state, std::move(list));
  return {};
}

Result<void> save_session_index_merged(NotesState& state, std::vector<TabMeta> list) {
  // The page's own list replaces the index, once the file can be read again.
  if (state.index_read_refused) reload_session_index(state);
  if (state.agent_created_tab_ids.empty()) return write_session_index(state, std::move(list));
  const std::vector<TabMeta> cached = cached_session_index(state);
  for (const TabMeta& entry : list) state.agent_created_tab_ids.erase(entry.id);
  for (const TabMeta& entry : cached) {
    if (state.agent_created_tab_ids.contains(entry.id)) list.push_back(entry);
  }
  return write_session_index(state, std::move(list));
}

}  // namespace torvane
