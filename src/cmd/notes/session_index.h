// session_index.json: the page's list of its tabs, shared with the agent interface through
// the cached copy in NotesState. An index saved by the page is merged with the notes agents
// created meanwhile so that none of them is lost.
#pragma once

#include <filesystem>
#include <vector>
#include <string_view>

#include "cmd/notes/notes_state.h"
#include "cmd/notes/tab_meta.h"
#include "util/error.h"

namespace torvane {

// The session index's file in the data folder.
inline constexpr std::string_view kSessionIndexFileName = "session_index.json";

enum class IndexFileState {
  Missing,     // no file: an index without entries
  Read,        // parsed
  Unreadable,  // exists but is damaged: its entries are unknown, not empty
  Refused,     // the system refused the read (`error`): the file is as it was, unknown for now
};

struct SessionIndexRead {
  IndexFileState state = IndexFileState::Missing;
  std::vector<TabMeta> entries;  // empty unless `state` is Read
  Error error;                   // when Refused
};

// Reads the file and touches no shared state; the caller stores the entries if it wants them.
SessionIndexRead read_session_index_file(const DataFolder& folder);
// The entries alone: an empty list for a missing or unreadable file. Never fails.
std::vector<TabMeta> read_session_index(const DataFolder& folder);

// Reads the file into the cache, whatever it held, and answers what the read found. A read that
// did not find the index whole is noted (lost_index.h): what the page or an agent saves after
// it is built on that read. Caller holds the lock.
IndexFileState reload_session_index(NotesState& state);
// The cached index, filled from the file first when absent or standing in for a refused read
// (then empty, and `index_read_refused` says why). Caller holds the lock.
const std::vector<TabMeta>& cached_session_index(NotesState& state);
// Makes `list` the cached index, touching no file. Caller holds the lock.
void set_cached_session_index(NotesState& state, std::vector<TabMeta> list);

// Writes `list` as the whole index and only then makes it the cached index. A file that
// exists but cannot be parsed is first moved aside as "session_index.json.bad-{unix time}",
// never overwritten. Errors: "create config dir: {error}" (cache unchanged) and
// "write session index: {error}" (cache absent, so the next user reads the file again).
// Callers that change the index build the new list from a copy and hand it in here, so a
// failed write never leaves the change in the cache.
Result<void> write_session_index(NotesState& state, std::vector<TabMeta> list);

// The page's save: ids in `list` leave `agent_created_tab_ids` (even if the write then fails),
// and cached entries whose ids are still there are appended after the page's entries, in
// cache order, before the whole list is written.
Result<void> save_session_index_merged(NotesState& state, std::vector<TabMeta> list);

}  // namespace torvane
