// POST /etapi/notes/{id}/patch: a note's content changed by a list of line operations, one
// kind of which applies the hunks of a unified diff.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "cmd/etapi/notes_write/note_edits.h"
#include "cmd/etapi/server/server_state.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/body_record.h"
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

// A line of a note: its text and the break that ends it, kept byte for byte, so that lines a
// patch does not name come back unchanged (a CR LF, a lone CR, an empty last line).
enum class LineBreak : std::uint8_t { None, Lf, CrLf };
struct NoteLine {
  std::string text;
  LineBreak end = LineBreak::None;
  bool operator==(const NoteLine&) const = default;
};

// Cut after every LF; the LF, and a CR right before it, are the line's break. A final LF opens
// no further line, so only a last line can be without a break.
std::vector<NoteLine> split_note_lines(std::string_view text);
// Each line's text followed by its break: the inverse of split_note_lines.
std::string note_text(const std::vector<NoteLine>& lines);
// The lines with one LF between each two, none at the end.
std::string join_note_lines(const std::vector<std::string>& lines);

// One hunk of a unified diff. The header's old start names the first line the hunk keeps or
// removes, or, with an old count of 0, the line it follows.
struct HunkLine {
  enum Kind { Context, Removed, Added };
  Kind kind = Context;
  NoteLine line;  // a "\ No newline at end of file" after it leaves it without a break
};
struct DiffHunk {
  std::uint64_t old_start = 0;
  std::uint64_t old_count = 0;
  std::uint64_t new_count = 0;
  std::vector<HunkLine> hunk_lines;
};
// The hunks of a diff text, refused where a header is malformed or its counts do not match
// the lines that follow it. Text before, between and after hunks plays no part.
Result<std::vector<DiffHunk>> read_unified_diff(std::string_view patch);

// The new content, or why an operation does not fit the note: a hunk whose lines are not the
// note's, hunks out of the order of their lines, a backwards range. Operations naming no line
// are skipped. Lines an operation does not name keep their bytes; a line it adds ends as the
// diff says (GNU patch's rule) or, from an operation's text, as the text says, else with the
// break of the line whose place it takes (the note's last line's at the end).
Result<std::string> apply_patch_ops(std::string content, std::vector<PatchOp> operations);

// The content as stored, 404, 412 when the If-Match does not hold, or 400 when a hunk does not
// fit; nothing is written unless the operations applied.
NoteOutcome patch_note_body(NotesLock& lock, std::string id, std::vector<PatchOp> operations,
                            const std::optional<IfMatch>& if_match = std::nullopt);

boost::asio::awaitable<HttpResponse> etapi_patch_handler(EtapiRequest& request);

}  // namespace torvane::etapi
