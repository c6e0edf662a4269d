#include "cmd/etapi/notes_read/visible_note.h"

#include "cmd/etapi/server/api_error.h"
#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "util/id.h"
#include "util/siphash.h"

namespace torvane::etapi {

namespace {

enum class TabSource { CacheOrDisk, CacheOnly };

// None (outer) when `CacheOnly` cannot answer without reading a file; else the note or none.
std::optional<std::optional<NoteView>> find_visible_note(NotesState& state, std::string_view id, TabSource source) {
  using Found = std::optional<NoteView>;
  if (source == TabSource::CacheOnly && !state.session_index_cache) return std::nullopt;
  const std::vector<TabMeta>& index = cached_session_index(state);
  bool visible = false;
  const TabMeta* first = nullptr;
  for (const TabMeta& entry : index) {
    if (entry.id != id) continue;
    if (first == nullptr) first = &entry;
    if (entry.file_path.empty()) {
      visible = true;
      break;
    }
  }
  if (!visible) return Found{};
  const NoteFile* note = nullptr;
  if (source == TabSource::CacheOnly) {
    auto cached = state.tab_cache.find(std::string(id));
    if (cached == state.tab_cache.end()) return std::nullopt;
    if (cached->second) note = &*cached->second;
  } else {
    note = load_note_file(state, id);
  }
  if (note == nullptr) return Found{};
  return Found(build_note_view(*note, first));
}

}  // namespace

std::optional<NoteView> load_visible_note_body(NotesLock& lock, std::string_view id) {
  if (!validate_id(id)) return std::nullopt;
  return lock.with_lock([&](NotesState& state) { return *find_visible_note(state, id, TabSource::CacheOrDisk); });
}

boost::asio::awaitable<VisibleNote> load_visible_note(BlockingPool& pool, std::string id) {
  if (!validate_id(id)) co_return std::optional<NoteView>{};
  // The common read (a free lock, a cached index and tab) is a scan and a copy: done here, it
  // saves two thread hops. Anything that could wait or read a file goes to the blocking pool.
  auto quick = notes_lock().try_with_lock(
      [&](NotesState& state) { return find_visible_note(state, id, TabSource::CacheOnly); });
  if (quick && *quick) co_return std::move(**quick);
  auto job = [id = std::move(id)] { return load_visible_note_body(notes_lock(), id); };
  auto done = co_await run_blocking(pool, std::move(job));
  if (!done) co_return std::unexpected(blocking_failure_response());
  co_return std::move(*done);
}

std::string note_etag(std::string_view content) {
  const std::uint64_t hash = SipHash13(0, 0).update(content).update("\xff").finish();
  return "\"" + std::to_string(hash) + "\"";
}

bool if_none_match_hits(const HttpRequestHead& head, std::string_view etag) {
  auto found = head.find(http::field::if_none_match);
  if (found == head.end()) return false;
  std::string_view value = found->value();
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  return value == etag;
}

HttpResponse note_not_found_response() { return api_error_response(ApiErrorCode::NotFound, "not found"); }

HttpResponse not_modified_response(std::string_view etag) {
  HttpResponse response = make_response(http::status::not_modified);
  response.set(http::field::etag, etag);
  return response;
}

HttpResponse plain_text_response(std::string body) {
  HttpResponse response = make_response(http::status::ok, std::move(body));
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  return response;
}

}  // namespace torvane::etapi
