#include "cmd/etapi/notes_read/visible_note.h"

#include "cmd/etapi/server/etapi_app.h"

#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "lib/http/api_error.h"
#include "util/id.h"
#include "util/siphash.h"

namespace torvane::etapi {

namespace {

// The visible note and the id's first index entry; `note` null when there is none.
struct Located {
  const SharedNote* note = nullptr;
  const TabMeta* first = nullptr;
};

// The id's first index entry, and whether the id has a visible entry. The first entry lies at
// or before the visible one.
std::pair<const TabMeta*, bool> find_entry(const std::vector<TabMeta>& index, std::string_view id) {
  const TabMeta* visible = visible_entry(index, id);
  if (visible == nullptr) return {nullptr, false};
  const TabMeta* first = &index.front();
  while (first->id != id) ++first;
  return {first, true};
}

// From the caches alone: none when that needs a file read.
std::optional<Located> locate_cached(const NotesState& state, std::string_view id) {
  if (!state.session_index_cache) return std::nullopt;
  const auto [first, visible] = find_entry(*state.session_index_cache, id);
  if (!visible) return Located{};
  auto cached = state.tab_cache.find(std::string(id));
  if (cached == state.tab_cache.end()) return std::nullopt;
  return Located{cached->second.share().get(), first};
}

// Reading the index and the tab file when they are not cached yet.
Located locate_loading(NotesState& state, std::string_view id) {
  const auto [first, visible] = find_entry(cached_session_index(state), id);
  if (!visible || load_note_file(state, id) == nullptr) return Located{};
  return Located{state.tab_cache.at(std::string(id)).share().get(), first};
}

// Runs `read` on the located note: whether there was a note to read.
bool read_located(std::string_view id, const Located& located, const VisibleNoteReader& read) {
  if (located.note == nullptr) return false;
  read(VisibleNoteRef{id, located.note->note(), *located.note, located.first});
  return true;
}

// The blocking read: the lock held alone, files read as needed.
bool read_visible_note_blocking(NotesLock& lock, std::string_view id, const VisibleNoteReader& read) {
  if (!validate_id(id)) return false;
  return lock.with_lock([&](NotesState& state) { return read_located(id, locate_loading(state, id), read); });
}

// A reader that copies the note out as a view.
VisibleNoteReader copy_into(std::optional<NoteView>& view) {
  return [&view](const VisibleNoteRef& note) { view = build_note_view(note.note, note.entry); };
}

// The content's tag, kept with the note.
struct EtagMemo final : NoteMemo {
  explicit EtagMemo(std::string tag) : etag(std::move(tag)) {}
  std::string etag;
};
constexpr auto kAnyEtag = [](const EtagMemo&) { return true; };

}  // namespace

std::string VisibleNoteRef::etag() const {
  if (const EtagMemo* kept = shared.find_memo<EtagMemo>(kAnyEtag)) return kept->etag;
  std::string tag = note_etag(note.content);
  shared.offer_memo(std::make_unique<const EtagMemo>(tag), kAnyEtag);
  return tag;
}

std::optional<NoteView> load_visible_note_body(NotesLock& lock, std::string_view id) {
  std::optional<NoteView> view;
  const VisibleNoteReader copy = copy_into(view);
  read_visible_note_blocking(lock, id, copy);
  return view;
}

boost::asio::awaitable<VisibleRead> read_visible_note(NotesLock& notes, BlockingPool& pool, std::string id,
                                                      const VisibleNoteReader& read) {
  if (!validate_id(id)) co_return false;
  // The common read (no writer, a cached index and tab) is a scan and the reader's work under
  // the shared lock: done here, it saves two thread hops and waits for no other reader.
  // Anything that could wait or read a file goes to the blocking pool.
  auto quick = notes.try_with_read_lock([&](const NotesState& state) -> std::optional<bool> {
    const std::optional<Located> located = locate_cached(state, id);
    if (!located) return std::nullopt;
    return read_located(id, *located, read);
  });
  if (quick && *quick) co_return **quick;
  auto job = [&notes, id = std::move(id), &read] { return read_visible_note_blocking(notes, id, read); };
  auto done = co_await run_blocking(pool, std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return *done;
}

boost::asio::awaitable<VisibleNote> load_visible_note(NotesLock& notes, BlockingPool& pool, std::string id) {
  std::optional<NoteView> view;
  const VisibleNoteReader copy = copy_into(view);
  auto done = co_await read_visible_note(notes, pool, std::move(id), copy);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(view);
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

HttpResponse note_list_answer(EtapiRequest&, std::optional<std::string> listed) {
  if (!listed) return note_not_found_response();
  return json_response(std::move(*listed));
}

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
