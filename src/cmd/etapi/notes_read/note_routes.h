// The reading routes of notes: the list, one note with its fields and entity tag, its outline,
// summary and line ranges, and search. Each handler does its store work on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "cmd/etapi/notes_read/note_search.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/notes/note_view.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/query_record.h"

namespace torvane::etapi {

boost::asio::awaitable<HttpResponse> etapi_list_notes_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_get_note_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_outline_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_summary_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_lines_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_search_handler(EtapiRequest& request);

// The query of GET /notes/{id}: a map-shaped one, so a repeated "fields" takes its last value.
struct NoteQuery {
  std::optional<std::string> fields;  // the five default members when none
};
const QueryFields<NoteQuery>& note_query_fields();

// The query of GET /notes/{id}/summary.
struct SummaryQuery {
  std::uint64_t lines = 10;
};
const QueryFields<SummaryQuery>& summary_query_fields();

// The query of GET /search.
struct SearchQuery {
  std::string q;
  std::uint64_t limit = kDefaultSearchLimit;
};
const QueryFields<SearchQuery>& search_query_fields();

// The query of GET /notes/{id}/lines; the error is the extractor's message.
struct LinesQuery {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool numbered = false;
};
const QueryFields<LinesQuery>& lines_query_fields();
Result<LinesQuery> read_lines_query(std::string_view raw_query);

// What GET /notes/{id} writes of a note, borrowed from a view or straight from the store.
struct NoteMembers {
  std::string_view title;
  std::string_view content;
  const std::optional<std::string>& category_id;
  const std::optional<std::string>& group;
};

// The note as GET /notes/{id} answers it: without `fields` the five default members, else the
// named ones (comma-separated, trimmed, case-sensitive); members in byte order.
std::string note_view_json(std::string_view id, const NoteMembers& note, const std::optional<std::string>& fields);
std::string note_view_json(std::string_view id, const NoteView& view, const std::optional<std::string>& fields);

// [{"id","title"[,"category_id"][,"group"]},…] of the visible entries in index order.
std::string list_visible_notes_body(NotesLock& lock);

}  // namespace torvane::etapi
