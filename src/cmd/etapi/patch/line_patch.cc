#include "cmd/etapi/patch/line_patch.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "cmd/etapi/notes_read/text_views.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/notes_store.h"
#include "lib/http/api_error.h"

namespace torvane::etapi {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Only plain non-negative integers. The tree reads "-0" as 0; its width gives it away.
json::Read<std::uint64_t> read_line_number(const json::Node& node) {
  const bool minus_zero = node.from_text && node.unsigned_integer == 0 && node.end.line == node.start.line &&
                          node.end.column - node.start.column != 1;
  if (node.kind != json::Kind::Unsigned || minus_zero) return std::unexpected(json::invalid_type(node, "u64"));
  return node.unsigned_integer;
}

template <class R>
json::Field<R> number(std::string_view key, std::uint64_t R::*member) {
  return json::field(key, member, read_line_number, json::Presence::Required);
}
template <class R>
json::Field<R> text(std::string_view key, std::string R::*member) {
  return json::field(key, member, json::Presence::Required);
}

template <class R>
json::Read<PatchOp> read_kind(const json::Node& node, json::RecordFields<R> fields) {
  fields.array_form = json::ArrayForm::Accepted;
  fields.min_elements = fields.fields.size();
  fields.surplus = json::Surplus::InvalidLength;
  auto record = json::read_record(node, fields);
  if (!record) return std::unexpected(std::move(record.error()));
  return PatchOp{std::move(*record)};
}

json::Read<PatchOp> read_members(const json::Node& node, std::string_view op) {
  using P = PatchOp;
  if (op == "replace") return read_kind<P::Replace>(node, {.name = "Replace", .fields = {number("line", &P::Replace::line), text("text", &P::Replace::text)}});
  if (op == "replace_range") {
    return read_kind<P::ReplaceRange>(node, {.name = "ReplaceRange",
                                             .fields = {number("from", &P::ReplaceRange::from), number("to", &P::ReplaceRange::to),
                                                        text("text", &P::ReplaceRange::text)}});
  }
  if (op == "insert") return read_kind<P::Insert>(node, {.name = "Insert", .fields = {number("line", &P::Insert::line), text("text", &P::Insert::text)}});
  if (op == "delete") return read_kind<P::Delete>(node, {.name = "Delete", .fields = {number("line", &P::Delete::line)}});
  if (op == "delete_range") {
    return read_kind<P::DeleteRange>(
        node, {.name = "DeleteRange", .fields = {number("from", &P::DeleteRange::from), number("to", &P::DeleteRange::to)}});
  }
  if (op == "append") return read_kind<P::Append>(node, {.name = "Append", .fields = {text("text", &P::Append::text)}});
  if (op == "diff") return read_kind<P::Diff>(node, {.name = "Diff", .fields = {text("patch", &P::Diff::patch)}});
  return std::unexpected(json::error_after(node, "unknown variant `" + std::string(op) +
                                                     "`, expected one of `replace`, `replace_range`, `insert`, `delete`, "
                                                     "`delete_range`, `append`, `diff`"));
}

json::Read<PatchOp> read_patch_op(const json::Node& node) {
  if (node.kind == json::Kind::Array) {
    if (node.items.empty() || node.items[0].kind != json::Kind::String) {
      return std::unexpected(json::invalid_type(node, "internally tagged enum PatchOp"));
    }
    json::Node rest = node;
    rest.items.remove_prefix(1);
    return read_members(rest, node.items[0].string);
  }
  if (node.kind != json::Kind::Object) return std::unexpected(json::invalid_type(node, "internally tagged enum PatchOp"));
  const json::Node* op = nullptr;
  for (const json::Member& member : node.members) {
    if (member.key != "op") continue;
    if (op != nullptr) return std::unexpected(json::error_after(member.value, "duplicate field `op`"));
    op = &member.value;
  }
  if (op == nullptr) return std::unexpected(json::error_after(node, "missing field `op`"));
  if (op->kind != json::Kind::String) return std::unexpected(json::invalid_type(*op, "a string"));
  return read_members(node, op->string);
}

using Lines = std::vector<NoteLine>;

// The index range [first, last] (1-based, inclusive) clamped to the lines, or none; a range
// that goes backwards is refused.
Result<std::optional<std::pair<std::size_t, std::size_t>>> clamp_range(std::uint64_t first, std::uint64_t last,
                                                                        std::size_t n) {
  if (last < first) return fail("the range is out of order: from " + std::to_string(first) + " to " + std::to_string(last));
  if (first < 1 || first > n) return std::nullopt;
  return std::pair<std::size_t, std::size_t>(first - 1, std::min<std::uint64_t>(last, n));
}

// Lines [begin, end) become `added`. A line left without a break ahead of another gets an LF,
// as GNU patch gives it: only the last line of a note goes without one.
void splice(Lines& lines, std::size_t begin, std::size_t end, Lines added) {
  const std::size_t count = added.size();
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(begin), std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
  for (std::size_t i = begin == 0 ? 0 : begin - 1; i < begin + count && i + 1 < lines.size(); ++i) {
    if (lines[i].end == LineBreak::None) lines[i].end = LineBreak::Lf;
  }
}

// The lines of an operation's text put in place of lines [begin, end). The text's last line,
// when the text gives it no break, takes the break of the last line it replaces, else of the
// line it goes before, else (at the end) the one the note's last line had.
void splice_text(Lines& lines, std::size_t begin, std::size_t end, std::string_view text) {
  Lines added = split_note_lines(text);
  if (!added.empty() && added.back().end == LineBreak::None) {
    if (end > begin) {
      added.back().end = lines[end - 1].end;
    } else if (begin < lines.size()) {
      added.back().end = lines[begin].end;
    } else if (!lines.empty()) {
      added.back().end = lines.back().end;
    }
  }
  splice(lines, begin, end, std::move(added));
}

// Digits within 64 bits, saturated; none when the text holds anything else.
std::optional<std::uint64_t> read_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// "start[,count]" of a hunk header side; the count is 1 when left out.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_range(std::string_view range) {
  const std::size_t comma = range.find(',');
  auto start = read_digits(range.substr(0, comma));
  if (!start) return std::nullopt;
  if (comma == std::string_view::npos) return std::pair(*start, std::uint64_t{1});
  auto count = read_digits(range.substr(comma + 1));
  if (!count) return std::nullopt;
  return std::pair(*start, *count);
}

// "@@ -a[,b] +c[,d] @@…".
std::optional<DiffHunk> read_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ -")) return std::nullopt;
  line.remove_prefix(4);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto old_range = read_range(line.substr(0, space));
  line.remove_prefix(space + 1);
  if (!old_range || !line.starts_with('+')) return std::nullopt;
  line.remove_prefix(1);
  auto new_range = read_range(line.substr(0, line.find(' ')));
  if (!new_range) return std::nullopt;
  return DiffHunk{old_range->first, old_range->second, new_range->second, {}};
}

// Where a hunk's lines begin among the note's lines as they were before the diff.
std::uint64_t hunk_base(const DiffHunk& hunk, std::size_t note_lines) {
  const std::uint64_t base = hunk.old_count == 0 ? hunk.old_start : (hunk.old_start == 0 ? 0 : hunk.old_start - 1);
  return std::min<std::uint64_t>(base, note_lines);
}

// Hunks land where their header says, moved by what earlier hunks added or removed, and only
// in the order of their lines: GNU patch refuses a diff that goes back as garbled. The lines
// they keep or remove must be the note's (their breaks aside); kept lines keep the note's
// bytes, added ones take the diff's.
Result<> apply_diff(Lines& lines, std::string_view patch) {
  std::vector<DiffHunk> hunks = TV_TRY(read_unified_diff(patch));
  // The order is the diff's shape, judged before any line is compared.
  std::vector<std::uint64_t> bases;
  std::uint64_t done = 0;  // the end of the last hunk, among the lines before the diff
  for (const DiffHunk& hunk : hunks) {
    bases.push_back(hunk_base(hunk, lines.size()));
    if (bases.back() < done) return fail("the hunks are out of order");
    done = bases.back() + hunk.old_count;
  }
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < hunks.size(); ++k) {
    DiffHunk& hunk = hunks[k];
    // Every earlier hunk lies before its base, so this lands at or after what they left.
    const auto start = static_cast<std::size_t>(static_cast<std::int64_t>(bases[k]) + offset);
    const auto mismatch = [&] { return fail("hunk at line " + std::to_string(hunk.old_start) + " does not match the note"); };
    if (hunk.old_count > lines.size() - start) return mismatch();
    Lines added;
    std::size_t at = start;
    const NoteLine* last_old = nullptr;
    bool ends_added = false;
    for (HunkLine& hunk_line : hunk.hunk_lines) {
      if (hunk_line.kind != HunkLine::Added) {
        if (lines[at].text != hunk_line.line.text) return mismatch();
        last_old = &hunk_line.line;
        if (hunk_line.kind == HunkLine::Context) added.push_back(lines[at]);
        ++at;
      } else {
        added.push_back(std::move(hunk_line.line));
      }
      ends_added = hunk_line.kind == HunkLine::Added;
    }
    // A diff that takes the note's last line for one with a break, and so marks no missing
    // break, leaves the note without a final one, unless that would leave an empty line out.
    if (last_old != nullptr && at == lines.size() && lines.back().end == LineBreak::None &&
        last_old->end != LineBreak::None && ends_added && !added.back().text.empty()) {
      added.back().end = LineBreak::None;
    }
    offset += static_cast<std::int64_t>(added.size()) - static_cast<std::int64_t>(hunk.old_count);
    splice(lines, start, at, std::move(added));
  }
  return {};
}

}  // namespace

std::string join_note_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

json::Read<std::vector<PatchOp>> read_patch_ops(const json::Node& node) { return json::read_sequence(node, read_patch_op); }

std::vector<NoteLine> split_note_lines(std::string_view text) {
  Lines lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back({std::string(text), LineBreak::None});
      break;
    }
    const bool cr = lf > 0 && text[lf - 1] == '\r';
    lines.push_back({std::string(text.substr(0, cr ? lf - 1 : lf)), cr ? LineBreak::CrLf : LineBreak::Lf});
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string note_text(const std::vector<NoteLine>& lines) {
  std::size_t size = 0;
  for (const NoteLine& line : lines) size += line.text.size() + 2;
  std::string out;
  out.reserve(size);
  for (const NoteLine& line : lines) {
    out += line.text;
    if (line.end == LineBreak::CrLf) out += '\r';
    if (line.end != LineBreak::None) out += '\n';
  }
  return out;
}

Result<std::vector<DiffHunk>> read_unified_diff(std::string_view patch) {
  std::vector<DiffHunk> hunks;
  bool open = false;             // a hunk whose counts are not used up yet
  NoteLine* last_line = nullptr;  // the hunk line just read, which a "\" marker may follow
  std::uint64_t old_seen = 0, new_seen = 0;  // the open hunk's lines on each side
  Lines lines = split_note_lines(patch);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    NoteLine& line = lines[at];
    // "\ No newline at end of file": the line before it ends without a break. Its LF alone is
    // the break: a CR before it is the line's own.
    if (line.text.starts_with('\\')) {
      if (last_line != nullptr) {
        if (last_line->end == LineBreak::CrLf) last_line->text += '\r';
        last_line->end = LineBreak::None;
      }
      last_line = nullptr;
      continue;
    }
    last_line = nullptr;
    if (!open) {
      // File headers before the first hunk play no part. After a hunk, a line that could
      // belong to it means the header understated its counts: applying the hunk as counted
      // would drop those changes, so the patch is refused. The "--- "/"+++ " pair of a next
      // file and anything else that cannot be a hunk line is text between hunks.
      if (!line.text.starts_with("@@")) {
        const bool hunk_line = line.text.starts_with(' ') || line.text.starts_with('-') || line.text.starts_with('+');
        if (hunks.empty() || !hunk_line) continue;
        if (line.text.starts_with("--- ") && at + 1 < lines.size() && lines[at + 1].text.starts_with("+++ ")) {
          ++at;
          continue;
        }
        return fail("hunk does not match its header at: " + line.text);
      }
      auto hunk = read_hunk_header(line.text);
      if (!hunk) return fail("malformed hunk header: " + line.text);
      hunks.push_back(std::move(*hunk));
      old_seen = new_seen = 0;
      open = hunks.back().old_count > 0 || hunks.back().new_count > 0;
      continue;
    }
    DiffHunk& hunk = hunks.back();
    const char mark = line.text.empty() ? ' ' : line.text[0];
    const bool old_side = mark == ' ' || mark == '-';
    const bool new_side = mark == ' ' || mark == '+';
    if ((!old_side && !new_side) || (old_side && old_seen >= hunk.old_count) || (new_side && new_seen >= hunk.new_count)) {
      return fail("hunk does not match its header at: " + line.text);
    }
    if (!line.text.empty()) line.text.erase(0, 1);
    // The patch's last line counts as ended: only the marker takes a break away.
    if (line.end == LineBreak::None) line.end = LineBreak::Lf;
    const HunkLine::Kind kind = !old_side ? HunkLine::Added : !new_side ? HunkLine::Removed : HunkLine::Context;
    hunk.hunk_lines.push_back({kind, std::move(line)});
    last_line = &hunk.hunk_lines.back().line;
    old_seen += old_side ? 1 : 0;
    new_seen += new_side ? 1 : 0;
    open = old_seen < hunk.old_count || new_seen < hunk.new_count;
  }
  if (open) return fail("the patch ends inside a hunk");
  return hunks;
}

Result<std::string> apply_patch_ops(std::string content, std::vector<PatchOp> operations) {
  Lines lines = split_note_lines(content);
  for (PatchOp& operation : operations) {
    const std::size_t n = lines.size();
    struct Visitor {
      Lines& lines;
      std::size_t n;
      // The text takes the line's place as one line, its break kept; an empty last line
      // needs one to stay a line.
      Result<> operator()(PatchOp::Replace& op) {
        if (op.line < 1 || op.line > n) return {};
        NoteLine& line = lines[op.line - 1];
        line.text = std::move(op.text);
        if (line.text.empty() && line.end == LineBreak::None) line.end = LineBreak::Lf;
        return {};
      }
      Result<> operator()(PatchOp::ReplaceRange& op) {
        if (auto range = TV_TRY(clamp_range(op.from, op.to, n))) splice_text(lines, range->first, range->second, op.text);
        return {};
      }
      Result<> operator()(PatchOp::Insert& op) {
        const std::size_t at = op.line == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(op.line - 1, n));
        splice_text(lines, at, at, op.text);
        return {};
      }
      Result<> operator()(PatchOp::Delete& op) {
        if (op.line >= 1 && op.line <= n) splice(lines, op.line - 1, op.line, {});
        return {};
      }
      Result<> operator()(PatchOp::DeleteRange& op) {
        if (auto range = TV_TRY(clamp_range(op.from, op.to, n))) splice(lines, range->first, range->second, {});
        return {};
      }
      Result<> operator()(PatchOp::Append& op) {
        splice_text(lines, n, n, op.text);
        return {};
      }
      Result<> operator()(PatchOp::Diff& op) { return apply_diff(lines, op.patch); }
    };
    TV_TRY(std::visit(Visitor{lines, n}, operation.kind));
    // An empty last line that a diff marks as without a break holds no byte: it is no line,
    // so the next operation counts the lines a read of the stored text counts.
    if (!lines.empty() && lines.back() == NoteLine{}) lines.pop_back();
  }
  return note_text(lines);
}

const PatchOpsBody& patch_ops_body() {
  static const PatchOpsBody body{ParamType::Array,
                                 "Operations applied in order: replace, replace_range, insert, delete, delete_range, "
                                 "append, diff (unified-diff hunks, checked against the note)",
                                 read_patch_ops};
  return body;
}

NoteOutcome patch_note_body(NotesLock& lock, std::string id, std::vector<PatchOp> operations,
                            const std::optional<IfMatch>& if_match) {
  return edit_visible_note(lock, id, if_match, [&](NotesState& state, NoteFile& note) -> NoteOutcome {
    auto patched = apply_patch_ops(note.content, std::move(operations));
    if (!patched) return note_refused(std::move(patched.error().message));
    note.content = std::move(*patched);
    const std::uint64_t lines = count_lines(note.content);
    TV_TRY(store_edited_note(state, id, std::move(note)));
    return json::Value{{"lines", lines}, {"ok", true}};
  });
}

boost::asio::awaitable<HttpResponse> etapi_patch_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request, const json::Node& body) { return on_note(request, from_body(patch_ops_body().read(body))); },
      [](const EtapiServerState& state, NoteInput<std::vector<PatchOp>>& in) {
        return patch_note_body(*state.stores.notes, in.id, std::move(in.value), in.if_match);
      },
      [](EtapiRequest& request, NoteOutcome outcome) {
        if (outcome.has_value()) emit_note_changed(request.state->app, request.param("id"), "updated");
        return note_result_response(std::move(outcome));
      });
  return route(request);
}

}  // namespace torvane::etapi
