// Worklogs are a note's stored comment threads as agents write them: started on a quote of the
// note, extended by entries, deleted whole. Threads stay free JSON values; nothing of a thread
// the page stored is required or rewritten.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/etapi/notes_write/note_edits.h"
#include "cmd/etapi/server/server_state.h"
#include "lib/http/body_record.h"
#include "util/json_record.h"

namespace torvane::etapi {

inline constexpr std::size_t kMaxWorklogs = 500;
inline constexpr std::size_t kMaxQuoteLength = 500;
inline constexpr std::size_t kMaxDescriptionLength = 500;
inline constexpr std::size_t kMaxEntryLength = 20000;

struct NewWorklogReq {
  std::string quote;
  std::string description;  // "" when left out; null is refused
  std::optional<std::string> entry;
};
const BodyRecord<NewWorklogReq>& new_worklog_req_body();
json::Read<NewWorklogReq> read_new_worklog_req(const json::Node& node);

struct EntryReq {
  std::string body;
};
const BodyRecord<EntryReq>& entry_req_body();
json::Read<EntryReq> read_entry_req(const json::Node& node);

// "Empty entry" when blank after trimming, "Entry longer than 20000 characters" beyond the
// limit counted untrimmed.
Result<void> validate_worklog_entry(std::string_view text);

// Each checks the If-Match first (`edit_visible_note`).
// The outcome's value: the new worklog object.
NoteOutcome start_worklog_body(NotesLock& lock, std::string_view id, NewWorklogReq request, std::uint64_t now_ms,
                               const std::optional<IfMatch>& if_match = std::nullopt);
// The outcome's value: the new entry object.
NoteOutcome add_worklog_entry_body(NotesLock& lock, std::string_view id, std::string_view wid, std::string body,
                                   std::uint64_t now_ms, const std::optional<IfMatch>& if_match = std::nullopt);
// The outcome's value: {"deleted":true} when at least one thread went (every match is
// removed); no match is no worklog to delete.
NoteOutcome delete_worklog_body(NotesLock& lock, std::string_view id, std::string_view wid,
                                const std::optional<IfMatch>& if_match = std::nullopt);

// [worklog,…] of the note's stored threads in order, or none without a visible note.
std::optional<std::string> list_worklogs_body(NotesLock& lock, std::string_view id);

boost::asio::awaitable<HttpResponse> etapi_list_worklogs_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_start_worklog_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_add_worklog_entry_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_delete_worklog_handler(EtapiRequest& request);

}  // namespace torvane::etapi
