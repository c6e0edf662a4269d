/*
 * Answers the read requests for notes: the list, one note, its outline, first lines and line
 * ranges, and search. The handlers read the query where there is one, fetch from the notes store,
 * and turn the result into JSON or plain text. Outline, summary and lines hand those steps to
 * visible_note_route as small functions, while the single-note handler drives read_visible_note
 * itself so that it can write its answer during the read. That handler also answers a matching
 * If-None-Match without a body, and keeps its default reply as a memo on the shared note. The
 * field tables and routes are function-local statics, built on first use and then shared by every
 * request.
 */
#include "cmd/etapi/notes_read/note_routes.h"

#include "cmd/etapi/notes_read/note_search.h"
#include "cmd/etapi/notes_read/text_views.h"
#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/notes_write/note_edits.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/session_index.h"
#include "lib/http/api_error.h"
#include "lib/http/query_reader.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane::etapi {
namespace {

// The members GET /notes/{id} can name, each left out unless asked for; `category_id` and
// `group` are null when the note has none.
struct NoteReply {
  using Nullable = std::optional<std::string_view>;
  // Two layers of optional: the outer one says whether the member was asked for, the inner one
  // whether the note has a value. An empty outer layer leaves the member out; a set outer layer
  // around an empty inner one is written as null.
  std::optional<Nullable> category_id;
  // A view, like the id and title: the note's text must stay alive until append_record has written
  // the reply.
  std::optional<std::string_view> content;
  std::optional<Nullable> group;
  std::optional<std::string_view> id;
  std::optional<std::uint64_t> line_count;
  std::optional<std::string_view> title;
};

// In the byte order of the names, the order they are written in.
const json::OutFields<NoteReply>& note_reply_fields() {
  using json::WhenNone;
  using R = NoteReply;
  static const json::OutFields<R> fields{
      .fields = {json::out_field("category_id", &R::category_id, WhenNone::Omitted),
                 json::out_field("content", &R::content, WhenNone::Omitted),
                 json::out_field("group", &R::group, WhenNone::Omitted),
                 json::out_field("id", &R::id, WhenNone::Omitted),
                 json::out_field("line_count", &R::line_count, WhenNone::Omitted),
                 json::out_field("title", &R::title, WhenNone::Omitted)},
  };
  return fields;
}

// The result points into `value`, so the caller's optional must outlive the reply. Assigning even
// an empty result sets the outer optional in NoteReply, which is what yields null instead of a
// missing member.
NoteReply::Nullable nullable(const std::optional<std::string>& value) {
  return value ? NoteReply::Nullable(*value) : std::nullopt;
}

// Without a list every member but line_count is wanted, which gives the five defaults. A list that
// is present but empty matches no name, so the reply is then an object without members. Unknown
// names and empty segments are passed over without an error.
bool names_member(const std::optional<std::string>& fields, std::string_view name) {
  if (!fields) return name != "line_count";
  std::string_view rest = *fields;
  while (true) {
    const std::size_t comma = rest.find(',');
    // For "id, title" and the name "title", the first segment "id" fails, the rest becomes "
    // title", and trimming makes it match. On the last segment comma is npos, so substr takes all
    // that remains.
    if (trim(rest.substr(0, comma)) == name) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string note_view_json(std::string_view id, const NoteView& view, const std::optional<std::string>& fields) {
  // NoteMembers only refers to the view's strings and optionals, so nothing of the note is copied
  // on the way to the other overload.
  return note_view_json(id, NoteMembers{view.title, view.content, view.category_id, view.group}, fields);
}

std::string note_view_json(std::string_view id, const NoteMembers& view, const std::optional<std::string>& fields) {
  const auto wants = [&](std::string_view name) { return names_member(fields, name); };
  NoteReply reply;
  if (wants("category_id")) reply.category_id = nullable(view.category_id);
  if (wants("content")) reply.content = view.content;
  if (wants("group")) reply.group = nullable(view.group);
  if (wants("id")) reply.id = id;
  // Counting walks the content, so it is done only when the member is named.
  if (wants("line_count")) reply.line_count = count_lines(view.content);
  if (wants("title")) reply.title = view.title;
  std::string out;
  // The 96 bytes leave room for member names and punctuation. This is an estimate: escapes in the
  // text, or a long category or group, can still make the string grow.
  out.reserve(view.content.size() + view.title.size() + id.size() + 96);
  json::append_record(out, reply, note_reply_fields());
  return out;
}

std::string list_visible_notes_body(NotesLock& lock) {
  struct Item {
    std::string id, title;
    std::optional<std::string> category_id, group;
  };
  // Copied under the lock, written after it.
  std::vector<Item> items = lock.with_lock([](NotesState& state) {
    std::vector<Item> copied;
    for (const TabMeta& entry : cached_session_index(state)) {
      // Entries with a file path stay out of the list; the others keep their index order.
      if (entry.file_path.empty()) copied.push_back(Item{entry.id, entry.title, entry.category_id, entry.group});
    }
    return copied;
  });
  // Unlike the single-note reply, a missing category or group is left out here and not written as
  // null.
  static const json::OutFields<Item> fields{
      .fields = {json::out_field("id", &Item::id), json::out_field("title", &Item::title),
                 json::out_field("category_id", &Item::category_id, json::WhenNone::Omitted),
                 json::out_field("group", &Item::group, json::WhenNone::Omitted)},
  };
  std::string out;
  json::append_records(out, items, fields);
  return out;
}

namespace {

HttpResponse json_answer(EtapiRequest&, std::string body) { return json_response(std::move(body)); }

}  // namespace

boost::asio::awaitable<HttpResponse> etapi_list_notes_handler(EtapiRequest& request) {
  // The store pointer is dereferenced unchecked, so a state without `notes` must not serve this
  // route.
  static const EtapiHandler route = blocking_route(
      no_input, [](const EtapiServerState& state, Nothing&) { return list_visible_notes_body(*state.stores.notes); }, json_answer);
  return route(request);
}

const QueryFields<NoteQuery>& note_query_fields() {
  static const QueryFields<NoteQuery> fields{
      query_field("fields", &NoteQuery::fields, false,
                  "Comma-separated members: id, title, content, group, category_id, line_count",
                  QueryRepeat::LastCounts),
  };
  return fields;
}

namespace {

// A reply without ?fields= as written for one id and its index entry, with the content's tag:
// kept with the note, so that reads of an unchanged note copy it rather than write it again.
struct DefaultReplyMemo final : NoteMemo {
  std::string id;
  std::optional<std::string> category_id;
  std::optional<std::string> group;
  std::string etag;
  std::string body;

  // The id, category and group are the memo's key; a null entry counts as having neither category
  // nor group. Title and content are not compared, so a memo is right only while it hangs on the
  // very note text it was written from.
  bool fits(std::string_view for_id, const TabMeta* entry) const {
    return id == for_id && category_id == (entry ? entry->category_id : std::nullopt) &&
           group == (entry ? entry->group : std::nullopt);
  }
};

// A larger reply is written for each read rather than kept beside the note a second time.
constexpr std::size_t kKeptReplyLimit = 1 << 20;

// NoteMembers holds references to its optionals, so the empty case needs an object that outlives
// the call. With a temporary in its place, members_of would return a dangling reference.
const std::optional<std::string> kNoMember;

NoteMembers members_of(const VisibleNoteRef& note) {
  const TabMeta* entry = note.entry;
  return NoteMembers{note.note.title, note.note.content, entry ? entry->category_id : kNoMember,
                     entry ? entry->group : kNoMember};
}

HttpResponse tagged_answer(std::string_view etag, std::string body) {
  HttpResponse response = json_response(std::move(body));
  response.set(http::field::etag, etag);
  return response;
}

// The tag is checked first, so a client that already has this content costs no copy of the body.
// Otherwise the body is copied, since the memo stays const and may serve later reads.
HttpResponse answer_from(const HttpRequestHead& head, const DefaultReplyMemo& memo) {
  if (if_none_match_hits(head, memo.etag)) return not_modified_response(memo.etag);
  return tagged_answer(memo.etag, memo.body);
}

HttpResponse default_note_answer(const HttpRequestHead& head, const VisibleNoteRef& note) {
  const auto fits = [&](const DefaultReplyMemo& memo) { return memo.fits(note.id, note.entry); };
  if (const DefaultReplyMemo* kept = note.shared.find_memo<DefaultReplyMemo>(fits)) return answer_from(head, *kept);
  auto made = std::make_unique<DefaultReplyMemo>();
  made->id = note.id;
  if (note.entry) {
    made->category_id = note.entry->category_id;
    made->group = note.entry->group;
  }
  made->etag = note.etag();
  made->body = note_view_json(note.id, members_of(note), std::nullopt);
  // The response must be made before the memo is handed over, because `made` is null after the
  // move below.
  HttpResponse response = answer_from(head, *made);
  // The limit is 1,048,576 bytes, measured on the written JSON including its escapes; a body of
  // exactly that size is still kept.
  if (made->body.size() <= kKeptReplyLimit) {
    note.shared.offer_memo(std::unique_ptr<const DefaultReplyMemo>(std::move(made)), fits);
  }
  return response;
}

}  // namespace

boost::asio::awaitable<HttpResponse> etapi_get_note_handler(EtapiRequest& request) {
  auto query = read_query_record(request.query, note_query_fields());
  if (!query) co_return query_error_response(query.error().message);
  const std::optional<std::string>& fields = query->fields;
  std::string id(request.param("id"));
  // The answer is written straight from the store under the lock, which readers share: no copy
  // of the note but the reply, and its tag hashed once per content.
  struct Reading {
    const HttpRequestHead& head;
    const std::optional<std::string>& fields;
    std::optional<HttpResponse> answer;
  } reading{request.head, fields, std::nullopt};
  // One pointer, which the reader's function holds without an allocation of its own.
  const VisibleNoteReader reader = [r = &reading](const VisibleNoteRef& note) {
    if (!r->fields) {
      r->answer = default_note_answer(r->head, note);
      return;
    }
    // Replies to a chosen set of fields are not kept as memos. Taking the tag first lets a match
    // skip writing the JSON.
    const std::string etag = note.etag();
    r->answer = if_none_match_hits(r->head, etag)
                    ? not_modified_response(etag)
                    : tagged_answer(etag, note_view_json(note.id, members_of(note), r->fields));
  };
  auto read = co_await read_visible_note(*request.state->stores.notes, request.pool, id, reader);
  // Three outcomes are told apart in order: the read itself failed, no visible note has this id,
  // or the reader ran and filled `answer`. The dereference at the end relies on both checks coming
  // before it.
  if (!read) co_return blocking_failure_response(read.error());
  if (!*read) co_return note_not_found_response();
  co_return std::move(*reading.answer);
}

boost::asio::awaitable<HttpResponse> etapi_outline_handler(EtapiRequest& request) {
  static const EtapiHandler route = visible_note_route(no_input, [](EtapiRequest&, Nothing, const NoteView& note) {
    return plain_text_response(note_outline(note.content));
  });
  return route(request);
}

const QueryFields<SummaryQuery>& summary_query_fields() {
  static const QueryFields<SummaryQuery> fields{
      query_field_with_default("lines", &SummaryQuery::lines, "How many lines"),
  };
  return fields;
}

const QueryFields<LinesQuery>& lines_query_fields() {
  static const QueryFields<LinesQuery> fields{
      query_field("from", &LinesQuery::from, true, "First line, from 1"),
      query_field("to", &LinesQuery::to, true, "Last line, included"),
      query_field("numbered", &LinesQuery::numbered, false, "Prefix each line with its number"),
  };
  return fields;
}

boost::asio::awaitable<HttpResponse> etapi_summary_handler(EtapiRequest& request) {
  static const EtapiHandler route = visible_note_route(
      [](EtapiRequest& request) { return from_query(read_query_record(request.query, summary_query_fields())); },
      [](EtapiRequest&, const SummaryQuery& query, const NoteView& note) {
        const std::string& content = note.content;
        HttpResponse response = plain_text_response(note_first_lines(content, query.lines));
        // Tag and line total cover the whole content, not just the lines sent: for a note of 25
        // lines and lines=10, the body holds ten lines and X-Total-Lines says 25.
        response.set(http::field::etag, note_etag(content));
        response.set("X-Total-Lines", std::to_string(count_lines(content)));
        return response;
      });
  return route(request);
}

Result<LinesQuery> read_lines_query(std::string_view raw_query) {
  return read_query_record(raw_query, lines_query_fields());
}

boost::asio::awaitable<HttpResponse> etapi_lines_handler(EtapiRequest& request) {
  static const EtapiHandler route = visible_note_route(
      [](EtapiRequest& request) { return from_query(read_lines_query(request.query)); },
      [](EtapiRequest&, const LinesQuery& query, const NoteView& note) {
        // The bounds go on as they were read; how they relate to each other and to the note's
        // length is left to note_line_range.
        return plain_text_response(note_line_range(note.content, query.from, query.to, query.numbered));
      });
  return route(request);
}

const QueryFields<SearchQuery>& search_query_fields() {
  static const QueryFields<SearchQuery> fields{
      query_field("q", &SearchQuery::q, true, "Text to find in titles and contents, any letter case"),
      query_field_with_default("limit", &SearchQuery::limit, "Most hits"),
  };
  return fields;
}

boost::asio::awaitable<HttpResponse> etapi_search_handler(EtapiRequest& request) {
  auto query = read_query_record(request.query, search_query_fields());
  if (!query) co_return query_error_response(query.error().message);
  // The snapshot is taken at the usual priority, since it holds the lock (and may fill the
  // cache); the walk, long and lock-free, runs in the background so that reads keep their
  // processors.
  auto snapshot = co_await run_blocking(request.pool, [&notes = *request.state->stores.notes] { return snapshot_notes(notes); });
  if (!snapshot) co_return blocking_failure_response(snapshot.error());
  // The walk takes over both the snapshot and the query, so it refers to nothing in this coroutine
  // while it runs on the other pool. Neither outer variable may be read after this line.
  auto walk = [snapshot = std::move(*snapshot), query = std::move(*query)] {
    return search_note_snapshot(*snapshot, query.q, query.limit);
  };
  auto hits = co_await run_blocking(request.background_pool, std::move(walk));
  if (!hits) co_return blocking_failure_response(hits.error());
  co_return json_response(note_search_hits_json(*hits));
}

}  // namespace torvane::etapi
