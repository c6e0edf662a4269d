// The one load every agent route reads a note through: visible to agents means an index entry
// with that id and an empty `file_path`, plus a readable tab file. Also the note's entity tag
// and the answers the reading routes share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/notes/note_view.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/blocking_pool.h"
#include "lib/http/http_types.h"
#include "util/error.h"

namespace torvane::etapi {

// None for an id that fails the tab-id check (the lock is then not taken), an id without a
// visible entry, or a note without a readable tab file. The lock is held from the index look-up
// to the copy of the view; the view's workspace and group come from the id's first entry.
std::optional<NoteView> load_visible_note_body(NotesLock& lock, std::string_view id);

// The same on the blocking pool over the given lock; the error is the blocking pool's
// failure, which a route answers with `blocking_failure_response`.
using VisibleNote = Result<std::optional<NoteView>>;
boost::asio::awaitable<VisibleNote> load_visible_note(NotesLock& notes, BlockingPool& pool, std::string id);

// A visible note as a reader sees it with the lock held: the cached tab file (and the shared
// note that holds it, with the memos readers keep) and the id's first index entry. Valid only
// inside the reader.
struct VisibleNoteRef {
  std::string_view id;
  const NoteFile& note;
  const SharedNote& shared;
  const TabMeta* entry;
  // `note_etag` of the content, hashed once per cached content (a memo kept with the note).
  std::string etag() const;
};
using VisibleNoteReader = std::function<void(const VisibleNoteRef&)>;

// Runs `read` on the id's visible note with the lock held (shared with other readers on the
// calling thread when no writer has it and the note is cached, else alone on the blocking
// pool, so `read` must only look): true when it ran, false when there is
// no visible note (as `load_visible_note` decides). For a route that takes a little of a note
// without copying all of it. `read` must outlive the await.
using VisibleRead = Result<bool>;
boost::asio::awaitable<VisibleRead> read_visible_note(NotesLock& notes, BlockingPool& pool, std::string id,
                                                      const VisibleNoteReader& read);

// "\"{SipHash-1-3 with a zero key of content + 0xFF}\"": the content alone decides it.
std::string note_etag(std::string_view content);

// True when the first If-None-Match value is, byte for byte, the tag (visible ASCII and tab
// only; weak forms, lists and "*" never match).
bool if_none_match_hits(const HttpRequestHead& head, std::string_view etag);

// 404 {"code":"not_found","error":"not found"}.
HttpResponse note_not_found_response();

// A list read from one note (none without a visible note): 404 for none, else the JSON.
HttpResponse note_list_answer(EtapiRequest&, std::optional<std::string> listed);

// 304 with no body, carrying the tag it matched.
HttpResponse not_modified_response(std::string_view etag);

// A 200 plain-text answer ("text/plain; charset=utf-8").
HttpResponse plain_text_response(std::string body);

// The handler of a route that answers from a copy of the note its "{id}" names, read by
// `load_visible_note`: decode(request) -> Decoded<In> gives what the answer needs besides the
// note, or the answer at once; answer(request, in, view) -> HttpResponse writes the reply. No
// visible note answers 404; a failure of the blocking pool `blocking_failure_response`.
template <class Decode, class Answer>
EtapiHandler visible_note_route(Decode decode, Answer answer);

namespace detail {

template <class Decode, class Answer>
struct VisibleNoteSteps {
  Decode decode;
  Answer answer;
};

template <class Steps>
boost::asio::awaitable<HttpResponse> run_visible_note_route(std::shared_ptr<const Steps> steps, EtapiRequest& request) {
  auto decoded = steps->decode(request);
  if (!decoded) co_return std::move(decoded.error());
  auto loaded = co_await load_visible_note(*request.state->stores.notes, request.pool, std::string(request.param("id")));
  if (!loaded) co_return blocking_failure_response(loaded.error());
  if (!*loaded) co_return note_not_found_response();
  co_return steps->answer(request, *decoded, **loaded);
}

}  // namespace detail

template <class Decode, class Answer>
EtapiHandler visible_note_route(Decode decode, Answer answer) {
  using Steps = detail::VisibleNoteSteps<Decode, Answer>;
  auto steps = std::make_shared<const Steps>(Steps{std::move(decode), std::move(answer)});
  return [steps](EtapiRequest& request) { return detail::run_visible_note_route(steps, request); };
}

}  // namespace torvane::etapi
