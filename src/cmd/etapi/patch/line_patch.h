// POST /etapi/notes/{id}/patch: a note's content changed by a list of line operations, one
// kind of which applies the hunks of a unified diff.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "cmd/etapi/notes_write/write_road.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/body_record.h"
#include "lib/http/routes.h"
#include "util/json_record.h"

namespace torvane::etapi {

// Line numbers count from 1; ranges include both ends.
struct PatchOp {
  struct Replace {
    std::uint64_t line = 0;
    std::string text;
  };
  struct ReplaceRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string text;
  };
  struct Insert {
    std::uint64_t line = 0;
    std::string text;
  };
  struct Delete {
    std::uint64_t line = 0;
  };
  struct DeleteRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  struct Append {
    std::string text;
  };
  struct Diff {
    std::string patch;
  };
  std::variant<Replace, ReplaceRange, Insert, Delete, DeleteRange, Append, Diff> kind;
};

// A JSON array of operations, each an object with "op" or an array with the op name first.
json::Read<std::vector<PatchOp>> read_patch_ops(const json::Node& node);
// The route's body: that bare array, read by `read_patch_ops`.
using PatchOpsBody = WholeBody<decltype(&read_patch_ops)>;
const PatchOpsBody& patch_ops_body();

// Cut after every LF, dropping a CR right before it; a final LF opens no further line.
std::vector<std::string> split_note_lines(std::string_view text);
std::uint64_t count_note_lines(std::string_view text);
// The lines with one LF between each two, none at the end.
std::string join_note_lines(const std::vector<std::string>& lines);

// The new content, or why a diff hunk does not fit the note (a stale or malformed diff).
// Operations naming no line are skipped. When no line changed, the content comes back byte for
// byte, so CR LF and a final line feed survive an empty request.
Result<std::string> apply_patch_ops(std::string content, std::vector<PatchOp> operations);

// The content as stored, 404, 412 when the If-Match does not hold, or 400 when a hunk does not
// fit; nothing is written unless the operations applied.
NoteOutcome patch_note_body(NotesLock& lock, std::string id, std::vector<PatchOp> operations,
                            const std::optional<IfMatch>& if_match = std::nullopt);

boost::asio::awaitable<HttpResponse> etapi_patch_handler(EtapiRequest& request);

}  // namespace torvane::etapi
