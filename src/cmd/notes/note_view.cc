/*
 * Gathers two records into one value that holds its own copies, so the view stays usable after the
 * cached note or the index changes.
 */
#include "cmd/notes/note_view.h"

namespace torvane {

NoteView build_note_view(const NoteFile& note, const TabMeta* entry) {
  NoteView view{
      .title = note.title,
      .content = note.content,
      .threads = note.threads,
      .highlights = note.highlights,
      .category_id = std::nullopt,
      .group = std::nullopt,
      .images = note.images,
  };
  if (entry != nullptr) {
    view.category_id = entry->category_id;
    view.group = entry->group;
  }
  return view;
}

}  // namespace torvane
