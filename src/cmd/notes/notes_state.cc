/*
 * Implements the locking steps under the `with_lock` family with a pthread read-write lock. The
 * blocking calls throw on failure; the try calls return false for any failure.
 */
#include "cmd/notes/notes_state.h"

#include <cerrno>
#include <system_error>

namespace torvane {

NotesLock::NotesLock(DataFolder folder) : state_(std::move(folder)) {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // With this kind a waiting writer blocks new readers, so a thread already holding a read lock
  // must not take another: it could deadlock behind that writer.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&rwlock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "notes lock");
}

NotesLock::~NotesLock() { pthread_rwlock_destroy(&rwlock_); }

void NotesLock::lock() {
  if (const int rc = pthread_rwlock_wrlock(&rwlock_); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "notes lock");
  }
}

void NotesLock::lock_shared() {
  if (const int rc = pthread_rwlock_rdlock(&rwlock_); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "notes lock");
  }
}

bool NotesLock::try_lock() { return pthread_rwlock_trywrlock(&rwlock_) == 0; }

bool NotesLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rwlock_) == 0; }

// Releases either kind of hold, so `Unlock` serves both.
void NotesLock::unlock() { pthread_rwlock_unlock(&rwlock_); }

}  // namespace torvane
