// Case-insensitive substring search over the titles and contents of the notes agents can see,
// in index order, over a snapshot of the notes taken under the notes lock. A title hit gives
// the note's first 200 characters; a content hit the text from 50 characters before the first
// match to 150 after it. The needle and titles are lowered as strings (a word-final capital
// sigma becomes "ς"), contents character by character (it always becomes "σ"); a content's
// fold is made once and kept with the cached note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/notes_state.h"
#include "cmd/notes/notes_store.h"

namespace torvane::etapi {

inline constexpr std::uint64_t kDefaultSearchLimit = 20;

struct NoteSearchHit {
  std::string id;
  std::string title;  // the index entry's, as stored
  std::string snippet;
  std::optional<std::string> category_id;
};

// The walk over a snapshot of the notes, without the lock.
std::vector<NoteSearchHit> search_note_snapshot(const NoteSnapshot& snapshot, std::string_view q,
                                                std::optional<std::uint64_t> limit);

// Both steps: the snapshot (filling the tab cache from every index entry first when it is not
// known to be complete), then the walk.
std::vector<NoteSearchHit> etapi_search_worker(NotesLock& lock, std::string_view q, std::optional<std::uint64_t> limit);

// A compact array of {"id","title","snippet"[,"category_id"]}.
std::string note_search_hits_json(const std::vector<NoteSearchHit>& hits);

// The content window of a case-insensitive match of `needle` (already lowered); none without
// a match. Exposed for its tests.
std::optional<std::string_view> content_match_snippet(std::string_view content, std::string_view needle);

}  // namespace torvane::etapi
