/*
 * Lists a note's worklogs and starts, extends or deletes them, each being a JSON object in
 * note.threads. The writing bodies run inside edit_visible_note, change the threads and save
 * through store. They take the time as an argument, which the handlers read from the clock, so
 * their timestamps depend on the caller alone. Starting answers with the shape worklogs_to_json
 * gives, adding with the new entry, and deleting with a flag.
 */
#include "cmd/etapi/organize/worklogs.h"


#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/organize/marks.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/notes/notes_store.h"
#include "lib/http/api_error.h"
#include "platform/random/random.h"
#include "util/unicode.h"
#include "util/wall_clock.h"

namespace torvane::etapi {
namespace {

std::uint64_t unix_millis() {
  const std::int64_t millis = wall_milliseconds();
  // A clock set before 1970 gives a negative value, which the cast would turn into a huge number.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

json::Value new_entry(std::string body, std::uint64_t now_ms) {
  return json::Value{{"body", std::move(body)}, {"created_at", now_ms}, {"id", "m-" + uuid_v4()}};
}

// A thread that is no object, or whose id is missing or no string, does not match; the type tests
// come before get_ref for that reason.
bool is_worklog(const json::Value& thread, std::string_view wid) {
  if (!thread.is_object()) return false;
  auto id = thread.find("id");
  return id != thread.end() && id->is_string() && id->get_ref<const std::string&>() == wid;
}

// The answer must be complete before this call, because the note is moved into the save.
NoteOutcome store(NotesState& state, std::string_view id, NoteFile& note, json::Value answer) {
  TV_TRY(store_edited_note(state, id, std::move(note)));
  return answer;
}

// The answer to a body's outcome, with the event first when the note changed.
HttpResponse worklog_answer(EtapiRequest& request, NoteOutcome outcome) {
  // Has to come before the next line moves outcome away. The body has returned by now, so the
  // event follows the save.
  if (outcome.has_value()) emit_note_changed(request.state->app, request.param("id"), "updated");
  return note_result_response(std::move(outcome));
}

}  // namespace

// An absent entry and a blank one differ: without one the worklog starts empty, while a blank one
// is refused by validate_worklog_entry.
const BodyRecord<NewWorklogReq>& new_worklog_req_body() {
  using R = NewWorklogReq;
  static const BodyRecord<R> body{
      "NewWorklogReq",
      {{json::field("quote", &R::quote, json::Presence::Required), ParamType::String, "One line of the note's text"},
       {json::field("description", &R::description), ParamType::String, "What the worklog is for"},
       {json::field("entry", &R::entry), ParamType::String, "A first entry"}},
  };
  return body;
}

json::Read<NewWorklogReq> read_new_worklog_req(const json::Node& node) { return new_worklog_req_body().read(node); }

const BodyRecord<EntryReq>& entry_req_body() {
  static const BodyRecord<EntryReq> body{
      "EntryReq",
      {{json::field("body", &EntryReq::body, json::Presence::Required), ParamType::String, "The entry text"}},
  };
  return body;
}

json::Read<EntryReq> read_entry_req(const json::Node& node) { return entry_req_body().read(node); }

// Shared by the first entry and later ones. The limit counts characters, so a two-byte "é" counts
// once. Blanks around the text are not removed from what is stored.
Result<void> validate_worklog_entry(std::string_view text) {
  if (trim(text).empty()) return fail("Empty entry");
  if (scalar_count(text) > kMaxEntryLength) return fail("Entry longer than " + std::to_string(kMaxEntryLength) + " characters");
  return {};
}

// The thread is appended after the last check has passed, so a refusal leaves the note's threads
// as they were and saves nothing.
NoteOutcome start_worklog_body(NotesLock& lock, std::string_view id, NewWorklogReq request, std::uint64_t now_ms,
                               const std::optional<IfMatch>& if_match) {
  return edit_visible_note(lock, id, if_match, [&](NotesState& state, NoteFile& note) -> NoteOutcome {
    if (note.threads.size() >= kMaxWorklogs) {
      return note_refused("A note can have at most " + std::to_string(kMaxWorklogs) + " worklogs");
    }
    // The trimmed copy is what gets measured, searched for and stored, so blanks around the sent
    // quote can't make the search fail.
    const std::string quote(trim(request.quote));
    if (quote.empty()) return note_refused("quote is required: text from the note the worklog is about");
    if (quote.find('\n') != std::string::npos || scalar_count(quote) > kMaxQuoteLength) {
      return note_refused("quote must be one line of at most " + std::to_string(kMaxQuoteLength) + " characters");
    }
    // A plain byte search of the raw content, so a quote that spans markdown symbols in the note
    // must contain them to be found.
    if (note.content.find(quote) == std::string::npos) {
      return note_refused("quote not found in the note (copy plain text from one line, without markdown symbols)");
    }
    if (scalar_count(request.description) > kMaxDescriptionLength) {
      return note_refused("description longer than " + std::to_string(kMaxDescriptionLength) + " characters");
    }
    json::Value messages = json::Value::array();
    if (request.entry) {
      // Validated before the move on the next line, which empties the request's text.
      if (auto valid = validate_worklog_entry(*request.entry); !valid) return note_refused(valid.error().message);
      messages.push_back(new_entry(std::move(*request.entry), now_ms));
    }
    // The stored names differ from the answer's: selected_text is shown as quote and messages as
    // entries, while from and to are not shown.
    json::Value thread{{"created_at", now_ms}, {"description", std::move(request.description)},
                       {"from", 0},           {"id", "w-" + uuid_v4()},
                       {"messages", std::move(messages)}, {"selected_text", quote},
                       {"to", 0}};
    // Made before the thread is moved into the note, after which it could no longer be read.
    json::Value answer = worklogs_to_json(thread);
    note.threads.push_back(std::move(thread));
    return store(state, id, note, std::move(answer));
  });
}

NoteOutcome add_worklog_entry_body(NotesLock& lock, std::string_view id, std::string_view wid, std::string body,
                                   std::uint64_t now_ms, const std::optional<IfMatch>& if_match) {
  return edit_visible_note(lock, id, if_match, [&](NotesState& state, NoteFile& note) -> NoteOutcome {
    if (auto valid = validate_worklog_entry(body); !valid) return note_refused(valid.error().message);
    for (json::Value& thread : note.threads) {
      if (!is_worklog(thread, wid)) continue;
      // Moving body inside the loop is sound because this pass always returns; the first thread
      // with the id is the one that gets the entry.
      json::Value entry = new_entry(std::move(body), now_ms);
      auto messages = thread.find("messages");
      // The entry is copied into the thread, as it is also the answer. A thread whose messages are
      // missing or no array gets a new array with this entry, which replaces any other value
      // there.
      if (messages != thread.end() && messages->is_array()) messages->push_back(entry);
      else thread["messages"] = json::Value::array({entry});
      return store(state, id, note, std::move(entry));
    }
    // Reached when no thread has the id; nothing has been saved.
    return note_refused("No such worklog");
  });
}

NoteOutcome delete_worklog_body(NotesLock& lock, std::string_view id, std::string_view wid,
                                const std::optional<IfMatch>& if_match) {
  return edit_visible_note(lock, id, if_match, [&](NotesState& state, NoteFile& note) -> NoteOutcome {
    const std::size_t before = note.threads.size();
    // Removes all threads with the id, should there be more than one, so the change in size tells
    // whether any matched.
    std::erase_if(note.threads, [&](const json::Value& thread) { return is_worklog(thread, wid); });
    const bool deleted = note.threads.size() < before;
    // The tab file is written whether or not a worklog matched.
    NoteOutcome stored = store(state, id, note, json::Value{{"deleted", true}});
    // A failed save is reported as such, ahead of a missing worklog.
    if (stored.has_value() && !deleted) return note_not_found();
    return stored;
  });
}

boost::asio::awaitable<HttpResponse> etapi_start_worklog_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request, const json::Node& body) { return on_note(request, from_body(read_new_worklog_req(body))); },
      [](const EtapiServerState& state, NoteInput<NewWorklogReq>& in) {
        // The time is read when the body is called, not when the request is parsed. The request's
        // value is moved on, so in.value must not be read after this.
        return start_worklog_body(*state.stores.notes, in.id, std::move(in.value), unix_millis(), in.if_match);
      },
      worklog_answer);
  return route(request);
}

boost::asio::awaitable<HttpResponse> etapi_add_worklog_entry_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request, const json::Node& body) { return on_note(request, from_body(read_entry_req(body))); },
      [](const EtapiServerState& state, NoteInput<EntryReq>& in) {
        // Two ids are needed here: in.id picks the note and in.wid the worklog in it.
        return add_worklog_entry_body(*state.stores.notes, in.id, in.wid, std::move(in.value.body), unix_millis(), in.if_match);
      },
      worklog_answer);
  return route(request);
}

boost::asio::awaitable<HttpResponse> etapi_delete_worklog_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request) { return on_note(request); },
      [](const EtapiServerState& state, NoteInput<Nothing>& in) {
        return delete_worklog_body(*state.stores.notes, in.id, in.wid, in.if_match);
      },
      worklog_answer);
  return route(request);
}

// An invalid id is turned away before the lock is taken, and gives none just as a note that isn't
// visible does. A note without threads gives an empty array, so the two cases stay apart.
std::optional<std::string> list_worklogs_body(NotesLock& lock, std::string_view id) {
  if (!valid_note_id(id)) return std::nullopt;
  return lock.with_lock([&](NotesState& state) -> std::optional<std::string> {
    const NoteFile* note = load_visible_note_file(state, id);
    if (note == nullptr) return std::nullopt;
    json::Value list = json::Value::array();
    // worklogs_to_json copies what it shows, in stored order. A thread that is no object is still
    // listed, with null fields and no entries.
    for (const json::Value& thread : note->threads) list.push_back(worklogs_to_json(thread));
    return json::write_compact(list);
  });
}

boost::asio::awaitable<HttpResponse> etapi_list_worklogs_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request) { return on_note(request); },
      [](const EtapiServerState& state, NoteInput<Nothing>& in) { return list_worklogs_body(*state.stores.notes, in.id); },
      note_list_answer);
  return route(request);
}

}  // namespace torvane::etapi
