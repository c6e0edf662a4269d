// The notes lock and the in-memory state it owns. Everything that reads or writes the tabs
// folder, session_index.json or these caches does so inside `with_lock`, so the page's
// commands, the agent interface and note search never interleave. Functions that need the lock
// held take `NotesState&`, which only `with_lock` hands out.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cmd/notes/cached_note.h"
#include "cmd/notes/note_file.h"
#include "cmd/notes/tab_meta.h"
#include "core/data_files.h"
#include "core/data_folder.h"
#include "util/error.h"

namespace torvane {

struct NoteSnapshot;  // notes_store.h

// A tab file as this run last read it whole or wrote it, and which readers take it: a save over
// a file that still has the stamp need not read it to judge it.
struct SoundTabFile {
  FileStamp stamp;
  bool page = false;  // parse_session_tab takes it
  bool file = false;  // parse_note_file takes it
};

// The last snapshot of the notes, kept while nothing can have changed since, so that a search
// after a search costs one pointer copy. Readers sharing the notes lock set it, so it has a
// lock of its own; every holder of the notes lock alone takes it away first.
class LastSnapshot {
 public:
  LastSnapshot() = default;
  LastSnapshot(LastSnapshot&& other) noexcept : snapshot_(other.take()) {}
  LastSnapshot& operator=(LastSnapshot&& other) noexcept {
    auto snapshot = other.take();
    std::lock_guard guard(mutex_);
    snapshot_ = std::move(snapshot);
    return *this;
  }

  std::shared_ptr<const NoteSnapshot> get() const {
    std::lock_guard guard(mutex_);
    return snapshot_;
  }
  void put(std::shared_ptr<const NoteSnapshot> snapshot) const {
    std::lock_guard guard(mutex_);
    snapshot_ = std::move(snapshot);
  }
  // The snapshot it held, for the caller to let go of after releasing the notes lock.
  std::shared_ptr<const NoteSnapshot> take() {
    std::lock_guard guard(mutex_);
    return std::move(snapshot_);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const NoteSnapshot> snapshot_;
};

// Nothing of it is ever saved; it starts empty in every run, but for the folder it works in.
struct NotesState {
  explicit NotesState(DataFolder folder) : folder(std::move(folder)) {}

  // The data folder of the tabs folder and session_index.json.
  DataFolder folder;
  // The session index as last read or written; none until someone needs it, and none again
  // after a failed write so that the next user reads the file. Never changed in place: a new
  // index replaces it whole, so a reader that shares it keeps one consistent generation.
  std::shared_ptr<const std::vector<TabMeta>> session_index_cache;
  // Parsed tab files by id; an empty entry records that the id has no readable file. A deleted
  // tab leaves no entry, so the cache holds only ids that the index or a file still names.
  // A pointer to a cached note lasts until that entry changes; a shared note lasts as long as
  // its holder keeps it.
  std::unordered_map<std::string, CachedNote> tab_cache;
  // The tab files known sound, by id. An entry goes before every write of its file and with
  // every read that did not find it sound.
  std::unordered_map<std::string, SoundTabFile> sound_tab_files;
  // Notes an agent created that no index saved by the page has held since.
  std::unordered_set<std::string> agent_created_tab_ids;
  // Set by the agent search after loading every indexed tab; cleared by every tab file write.
  bool tab_cache_warm = false;
  // Set when this run found session_index.json missing or unreadable (lost_index.h): the
  // indexes saved since may leave out tabs that no one let go, so no tab file is pruned.
  bool index_lost_this_run = false;
  // Set while the cached index stands in, empty, for a file the system would not let be read
  // (out of descriptors or memory, an I/O error): no index is written over it, and the next
  // use reads the file again.
  std::optional<Error> index_read_refused;
  // The tab files this run wrote: the copy kept for a lost index leaves them to their writer.
  std::unordered_set<std::string> tab_files_written;
  LastSnapshot last_snapshot;
};

// The notes area's state, which the application holds: a read-write lock and what it guards.
// `with_lock` holds it alone; readers that only look (the agent server's
// note reads) share it. A waiting writer keeps new readers out, so a stream of reads cannot
// starve the page's commands.
class NotesLock {
 public:
  explicit NotesLock(DataFolder folder);
  ~NotesLock();
  NotesLock(const NotesLock&) = delete;
  NotesLock& operator=(const NotesLock&) = delete;

  // Runs `body(state)` with the lock held alone and returns what it returns. Not re-entrant: a
  // body must not call `with_lock` again. A body that throws leaves the state as it left it
  // and the lock usable.
  template <class F>
  std::invoke_result_t<F&, NotesState&> with_lock(F&& body) {
    lock();
    // Any body may change what a snapshot holds. The old one goes after the unlock: the last
    // holder of its thousands of note references should not release them under the lock.
    const std::shared_ptr<const NoteSnapshot> stale = state_.last_snapshot.take();
    Unlock guard{this};
    return body(state_);
  }

  // The same without waiting: none when another holder has the lock, else what `body`
  // returns. For short work on threads that must not block (the agent server's I/O threads).
  template <class F>
  std::optional<std::invoke_result_t<F&, NotesState&>> try_with_lock(F&& body) {
    if (!try_lock()) return std::nullopt;
    const std::shared_ptr<const NoteSnapshot> stale = state_.last_snapshot.take();
    Unlock guard{this};
    return body(state_);
  }

  // Shared with other readers: waits while a writer holds or waits for the lock, then returns
  // what `body(const state)` returns. For short reads on threads that may block.
  template <class F>
  std::invoke_result_t<F&, const NotesState&> with_read_lock(F&& body) {
    lock_shared();
    Unlock guard{this};
    return body(std::as_const(state_));
  }

  // Shared with other readers, without waiting: none while a writer holds or waits for the
  // lock, else what `body(const state)` returns. For short reads on the agent server's I/O
  // threads.
  template <class F>
  std::optional<std::invoke_result_t<F&, const NotesState&>> try_with_read_lock(F&& body) {
    if (!try_lock_shared()) return std::nullopt;
    Unlock guard{this};
    return body(std::as_const(state_));
  }

  // The folder the state works in; it never changes, so it is read without the lock.
  const DataFolder& folder() const { return state_.folder; }

 private:
  struct Unlock {
    NotesLock* lock;
    ~Unlock() { lock->unlock(); }
  };
  void lock();
  void lock_shared();
  bool try_lock();
  bool try_lock_shared();
  void unlock();

  pthread_rwlock_t rwlock_;
  NotesState state_;
};


}  // namespace torvane
