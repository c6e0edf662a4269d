#include "cmd/etapi/notes_read/note_search.h"

#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "util/json_write.h"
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

}  // namespace

std::optional<std::string_view> content_match_snippet(std::string_view content, std::string_view needle) {
  std::size_t match_start = 0;
  std::size_t match_end = 0;
  if (is_ascii(content)) {
    // One byte per character both ways: the lowered text maps onto the content one to one.
    std::string lowered(content);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    const std::size_t found = lowered.find(needle);
    if (found == std::string::npos) return std::nullopt;
    match_start = found;
    match_end = found + needle.size();
  } else {
    std::string lowered;
    lowered.reserve(content.size());
    std::vector<std::uint32_t> source;  // for each lowered byte, where its character starts
    source.reserve(content.size());
    for (std::size_t at = 0; at < content.size();) {
      const std::size_t start = at;
      const char32_t c = next_scalar(content, at);
      append_lower_char(lowered, c);
      source.resize(lowered.size(), static_cast<std::uint32_t>(start));
    }
    const std::size_t found = lowered.find(needle);
    if (found == std::string::npos) return std::nullopt;
    match_start = source[found];
    match_end = step_forward(content, source[found + needle.size() - 1], 1);
  }
  const std::size_t start = step_back(content, match_start, kContextBefore);
  const std::size_t end = step_forward(content, match_end, kContextAfter);
  return content.substr(start, end - start);
}

std::vector<NoteSearchHit> etapi_search_worker(NotesLock& lock, std::string_view q, std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kDefaultSearchLimit);
  const std::string needle = to_lower(q);
  return lock.with_lock([&](NotesState& state) {
    std::vector<NoteSearchHit> hits;
    if (!state.tab_cache_warm) {
      for (const TabMeta& entry : cached_session_index(state)) load_note_file(state, entry.id);
      state.tab_cache_warm = true;
    }
    for (const TabMeta& entry : cached_session_index(state)) {
      if (hits.size() >= wanted) break;
      if (!entry.file_path.empty()) continue;
      const NoteFile* note = nullptr;
      if (auto cached = state.tab_cache.find(entry.id); cached != state.tab_cache.end() && cached->second) {
        note = &*cached->second;
      }
      std::optional<std::string_view> snippet;
      if (to_lower(entry.title).find(needle) != std::string::npos) {
        snippet = note == nullptr ? std::string_view() : std::string_view(note->content).substr(0, step_forward(note->content, 0, kTitleSnippet));
      } else if (note != nullptr && !needle.empty()) {
        snippet = content_match_snippet(note->content, needle);
      }
      if (snippet) hits.push_back(NoteSearchHit{entry.id, entry.title, std::string(*snippet), entry.category_id});
    }
    return hits;
  });
}

std::string note_search_hits_json(const std::vector<NoteSearchHit>& hits) {
  std::string out = "[";
  for (const NoteSearchHit& hit : hits) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    json::append_json_string(out, hit.id);
    out += ",\"title\":";
    json::append_json_string(out, hit.title);
    out += ",\"snippet\":";
    json::append_json_string(out, hit.snippet);
    if (hit.category_id) {
      out += ",\"category_id\":";
      json::append_json_string(out, *hit.category_id);
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace torvane::etapi
