#include "cmd/etapi/patch/line_patch.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "cmd/etapi/server/blocking_route.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/notes_store.h"
#include "lib/http/api_error.h"

namespace torvane::etapi {
namespace {

using Lines = std::vector<std::string>;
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

std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// The index range [first, last] (1-based, inclusive) clamped to the lines, or none.
std::optional<std::pair<std::size_t, std::size_t>> clamp_range(std::uint64_t first, std::uint64_t last, std::size_t n) {
  if (first < 1 || first > n || last < first) return std::nullopt;
  return std::pair<std::size_t, std::size_t>(first - 1, std::min<std::uint64_t>(last, n));
}

void splice(Lines& lines, std::size_t begin, std::size_t end, Lines added) {
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(begin), std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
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

struct Hunk {
  std::uint64_t old_start = 0;
  std::uint64_t old_count = 0;
  std::uint64_t new_count = 0;
  Lines old_lines;
  Lines new_lines;
};

// "@@ -a[,b] +c[,d] @@…".
std::optional<Hunk> read_hunk_header(std::string_view line) {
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
  return Hunk{old_range->first, old_range->second, new_range->second, {}, {}};
}

Result<std::vector<Hunk>> read_hunks(std::string_view patch) {
  std::vector<Hunk> hunks;
  bool open = false;  // a hunk whose counts are not used up yet
  Lines lines = split_note_lines(patch);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    std::string& line = lines[at];
    if (!open) {
      // File headers before the first hunk play no part. After a hunk, a line that could
      // belong to it means the header understated its counts: applying the hunk as counted
      // would drop those changes, so the patch is refused. The "--- "/"+++ " pair of a next
      // file and anything else that cannot be a hunk line is text between hunks.
      if (!line.starts_with("@@")) {
        const bool hunk_line = line.starts_with(' ') || line.starts_with('-') || line.starts_with('+');
        if (hunks.empty() || !hunk_line) continue;
        if (line.starts_with("--- ") && at + 1 < lines.size() && lines[at + 1].starts_with("+++ ")) {
          ++at;
          continue;
        }
        return fail("hunk does not match its header at: " + line);
      }
      auto hunk = read_hunk_header(line);
      if (!hunk) return fail("malformed hunk header: " + line);
      hunks.push_back(std::move(*hunk));
      Hunk& last = hunks.back();
      open = last.old_count > 0 || last.new_count > 0;
      continue;
    }
    Hunk& hunk = hunks.back();
    if (line.starts_with('\\')) continue;  // "\ No newline at end of file"
    const char mark = line.empty() ? ' ' : line[0];
    std::string body = line.empty() ? std::string() : line.substr(1);
    const bool old_side = mark == ' ' || mark == '-';
    const bool new_side = mark == ' ' || mark == '+';
    if ((!old_side && !new_side) || (old_side && hunk.old_lines.size() >= hunk.old_count) ||
        (new_side && hunk.new_lines.size() >= hunk.new_count)) {
      return fail("hunk does not match its header at: " + line);
    }
    if (old_side) hunk.old_lines.push_back(body);
    if (new_side) hunk.new_lines.push_back(std::move(body));
    open = hunk.old_lines.size() < hunk.old_count || hunk.new_lines.size() < hunk.new_count;
  }
  if (open) return fail("the patch ends inside a hunk");
  return hunks;
}

// Hunks land where their header says, moved by what earlier hunks added or removed; the lines
// they keep or remove must be the note's.
Result<> apply_diff(Lines& lines, std::string_view patch) {
  std::vector<Hunk> hunks = TV_TRY(read_hunks(patch));
  std::int64_t offset = 0;
  for (Hunk& hunk : hunks) {
    // A pure insertion names the line it follows; any other hunk its first line.
    const std::uint64_t base = hunk.old_count == 0 ? hunk.old_start : (hunk.old_start == 0 ? 0 : hunk.old_start - 1);
    std::uint64_t start = 0;
    if (offset >= 0) {
      start = saturated_add(base, static_cast<std::uint64_t>(offset));
    } else {
      const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
      start = base > back ? base - back : 0;
    }
    start = std::min<std::uint64_t>(start, lines.size());
    if (start > lines.size() || hunk.old_lines.size() > lines.size() - start ||
        !std::equal(hunk.old_lines.begin(), hunk.old_lines.end(), lines.begin() + static_cast<std::ptrdiff_t>(start))) {
      return fail("hunk at line " + std::to_string(hunk.old_start) + " does not match the note");
    }
    offset += static_cast<std::int64_t>(hunk.new_lines.size()) - static_cast<std::int64_t>(hunk.old_lines.size());
    splice(lines, start, start + hunk.old_lines.size(), std::move(hunk.new_lines));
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

std::vector<std::string> split_note_lines(std::string_view text) {
  Lines lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return lines;
}

std::uint64_t count_note_lines(std::string_view text) {
  const auto lfs = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return lfs + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

Result<std::string> apply_patch_ops(std::string content, std::vector<PatchOp> operations) {
  const Lines original = split_note_lines(content);
  Lines lines = original;
  for (PatchOp& operation : operations) {
    const std::size_t n = lines.size();
    struct Visitor {
      Lines& lines;
      std::size_t n;
      Result<> operator()(PatchOp::Replace& op) {
        if (op.line >= 1 && op.line <= n) lines[op.line - 1] = std::move(op.text);
        return {};
      }
      Result<> operator()(PatchOp::ReplaceRange& op) {
        if (auto range = clamp_range(op.from, op.to, n)) splice(lines, range->first, range->second, split_note_lines(op.text));
        return {};
      }
      Result<> operator()(PatchOp::Insert& op) {
        const std::size_t at = op.line == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(op.line - 1, n));
        splice(lines, at, at, split_note_lines(op.text));
        return {};
      }
      Result<> operator()(PatchOp::Delete& op) {
        if (op.line >= 1 && op.line <= n) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(op.line - 1));
        return {};
      }
      Result<> operator()(PatchOp::DeleteRange& op) {
        if (auto range = clamp_range(op.from, op.to, n)) splice(lines, range->first, range->second, {});
        return {};
      }
      Result<> operator()(PatchOp::Append& op) {
        splice(lines, n, n, split_note_lines(op.text));
        return {};
      }
      Result<> operator()(PatchOp::Diff& op) { return apply_diff(lines, op.patch); }
    };
    TV_TRY(std::visit(Visitor{lines, n}, operation.kind));
  }
  if (lines == original) return content;
  return join_note_lines(lines);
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
    const std::uint64_t lines = count_note_lines(note.content);
    TV_TRY(store_edited_note(state, id, std::move(note)));
    return json::Value{{"lines", lines}, {"ok", true}};
  });
}

boost::asio::awaitable<HttpResponse> etapi_patch_handler(EtapiRequest& request) {
  static const RouteHandler route = blocking_route(
      [](EtapiRequest& request, const json::Node& body) { return on_note(request, from_body(patch_ops_body().read(body))); },
      [](const EtapiServerState& state, NoteInput<std::vector<PatchOp>>& in) {
        return patch_note_body(*state.notes, in.id, std::move(in.value), in.if_match);
      },
      [](EtapiRequest& request, NoteOutcome outcome) {
        if (outcome.has_value()) emit_note_changed(agent_state(request).app, request.param("id"), "updated");
        return note_result_response(std::move(outcome));
      });
  return route(request);
}

}  // namespace torvane::etapi
