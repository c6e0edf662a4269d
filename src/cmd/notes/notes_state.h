// The notes lock and the in-memory state it owns. Everything that reads or writes the tabs
// folder, session_index.json or these caches does so inside `with_lock`, so the page's
// commands, the agent interface and note search never interleave. Functions that need the lock
// held take `NotesState&`, which only `with_lock` hands out.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cmd/notes/note_file.h"
#include "cmd/notes/tab_meta.h"

namespace torvane {

// Nothing of it is ever saved; it starts empty in every run.
struct NotesState {
  // The session index as last read or written; none until someone needs it, and none again
  // after a failed write so that the next user reads the file.
  std::optional<std::vector<TabMeta>> session_index_cache;
  // Parsed tab files by id; an empty optional records that the id has no readable file. Nodes
  // of an unordered_map stay put, so a pointer into it lasts until that entry changes.
  std::unordered_map<std::string, std::optional<NoteFile>> tab_cache;
  // Notes an agent created that no index saved by the page has held since.
  std::unordered_set<std::string> agent_created_tab_ids;
  // Set by the agent search after loading every indexed tab; cleared by every tab file write.
  bool tab_cache_warm = false;
};

class NotesLock {
 public:
  NotesLock() = default;
  NotesLock(const NotesLock&) = delete;
  NotesLock& operator=(const NotesLock&) = delete;

  // Runs `body(state)` with the lock held and returns what it returns. Not re-entrant: a body
  // must not call `with_lock` again. A body that throws leaves the state as it left it and the
  // lock usable.
  template <class F>
  std::invoke_result_t<F&, NotesState&> with_lock(F&& body) {
    std::lock_guard guard(mutex_);
    return body(state_);
  }

  // The same without waiting: none when another holder has the lock, else what `body`
  // returns. For short work on threads that must not block (the agent server's I/O threads).
  template <class F>
  std::optional<std::invoke_result_t<F&, NotesState&>> try_with_lock(F&& body) {
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return body(state_);
  }

 private:
  std::mutex mutex_;
  NotesState state_;
};

// The process-wide notes lock, made on first use (a function-local static, so concurrent first
// use is safe) and kept until the process ends.
NotesLock& notes_lock();

}  // namespace torvane
