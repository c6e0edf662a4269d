#include "cmd/etapi/notes_read/note_search.h"

#include <thread>

#include "cmd/etapi/notes_read/folded_find.h"
#include "cmd/notes/case_fold.h"
#include "cmd/notes/notes_store.h"
#include "cmd/notes/pair_sketch.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane::etapi {
namespace {

constexpr std::size_t kTitleSnippet = 200;
constexpr std::size_t kContextBefore = 50;
constexpr std::size_t kContextAfter = 150;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset `count` characters before `at` (or 0).
std::size_t step_back(std::string_view text, std::size_t at, std::size_t count) {
  while (count > 0 && at > 0) {
    --at;
    while (at > 0 && is_continuation(text[at])) --at;
    --count;
  }
  return at;
}

// The byte offset `count` characters after `at` (or the end).
std::size_t step_forward(std::string_view text, std::size_t at, std::size_t count) {
  while (count > 0 && at < text.size()) {
    ++at;
    while (at < text.size() && is_continuation(text[at])) ++at;
    --count;
  }
  return at;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool title_holds(std::string_view title, std::string_view needle) {
  // ASCII lowers byte by byte, so the title need not be lowered into a copy.
  if (is_ascii(title)) return find_folded(title, needle) != std::string_view::npos;
  return to_lower(title).find(needle) != std::string::npos;
}

// The content window around the first match of `needle` in `search_text`, which is the
// content itself (`same`) or its fold.
std::optional<std::string_view> window_around(std::string_view content, std::string_view search_text, bool same,
                                              std::string_view needle) {
  const std::size_t found = find_folded(search_text, needle);
  if (found == std::string_view::npos) return std::nullopt;
  const auto [match_start, match_end] =
      same ? std::pair(found, found + needle.size()) : unfold_range(content, found, found + needle.size());
  const std::size_t start = step_back(content, match_start, kContextBefore);
  const std::size_t end = step_forward(content, match_end, kContextAfter);
  return content.substr(start, end - start);
}

}  // namespace

std::optional<std::string_view> content_match_snippet(std::string_view content, std::string_view needle) {
  const std::optional<std::string> fold = fold_case(content);
  return window_around(content, fold ? std::string_view(*fold) : content, !fold, needle);
}

// About a tenth of a millisecond of walking: text read, or sketches looked at (a note's
// costs kSketchCost).
constexpr std::size_t kBytesPerYield = 256 * 1024;
constexpr std::size_t kSketchCost = 512;

std::vector<NoteSearchHit> search_note_snapshot(const NoteSnapshot& snapshot, std::string_view q,
                                                std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kDefaultSearchLimit);
  const std::string needle = to_lower(q);
  const PairSketch needle_pairs = PairSketch::of(needle);
  std::vector<NoteSearchHit> hits;
  // The walk reads a shared index and shared notes that no writer changes, so reads and
  // writes go on beside it.
  const std::vector<TabMeta>& index = *snapshot.index;
  std::size_t since_yield = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (hits.size() >= wanted) break;
    // The walk runs at a lower priority, but the scheduler only looks again at a tick (4 ms):
    // a yield now and then lets a request thread that woke on this processor run at once.
    if (since_yield >= kBytesPerYield) {
      std::this_thread::yield();
      since_yield = 0;
    }
    since_yield += kSketchCost;
    const TabMeta& entry = index[i];
    if (!entry.file_path.empty()) continue;
    const SharedNote* shared = snapshot.notes[i].get();
    std::optional<std::string_view> snippet;
    if (title_holds(entry.title, needle)) {
      snippet = shared == nullptr ? std::string_view()
                                  : std::string_view(shared->note().content).substr(0, step_forward(shared->note().content, 0, kTitleSnippet));
    } else if (shared != nullptr && !needle.empty() && shared->may_hold(needle_pairs)) {
      since_yield += shared->search_text().size();
      snippet = window_around(shared->note().content, shared->search_text(), shared->searches_content(), needle);
    }
    if (snippet) hits.push_back(NoteSearchHit{entry.id, entry.title, std::string(*snippet), entry.category_id});
  }
  return hits;
}

std::vector<NoteSearchHit> etapi_search_worker(NotesLock& lock, std::string_view q, std::optional<std::uint64_t> limit) {
  return search_note_snapshot(*snapshot_notes(lock), q, limit);
}

std::string note_search_hits_json(const std::vector<NoteSearchHit>& hits) {
  static const json::OutFields<NoteSearchHit> fields{
      .fields = {json::out_field("id", &NoteSearchHit::id), json::out_field("title", &NoteSearchHit::title),
                 json::out_field("snippet", &NoteSearchHit::snippet),
                 json::out_field("category_id", &NoteSearchHit::category_id, json::WhenNone::Omitted)},
  };
  std::string out;
  json::append_records(out, hits, fields);
  return out;
}

}  // namespace torvane::etapi
