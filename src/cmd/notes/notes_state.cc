#include "cmd/notes/notes_state.h"

namespace torvane {

NotesLock& notes_lock() {
  static NotesLock lock;
  return lock;
}

}  // namespace torvane
