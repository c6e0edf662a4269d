/*
 * Finds, wraps and unwraps mark tags in a note's content, going line by line with a CodeFence
 * carried along so that fenced code is left alone. The add and remove handlers read a HighlightReq
 * and run their body function inside edit_visible_note; the body rebuilds the lines and passes
 * them to store, which joins and saves them. Listing takes the lock itself and changes nothing.
 * The change event goes out in a handler's last step, after the body has returned a value, so a
 * refused request sends none.
 */
#include "cmd/etapi/organize/highlights.h"

#include <cctype>
#include <vector>

#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/organize/marks.h"
#include "cmd/etapi/patch/line_patch.h"
#include "cmd/etapi/server/blocking_route.h"
#include "cmd/notes/notes_store.h"
#include "lib/http/api_error.h"
#include "util/unicode.h"

namespace torvane::etapi {
namespace {

constexpr std::string_view kTextRule = "text must be one line of plain text (no < or >)";
constexpr std::string_view kNotFoundText = "text not found in the note (outside code blocks and existing highlights)";

// Two LFs give three pieces: "a\nb\n" becomes "a", "b" and an empty one, and empty content is one
// empty line. The empty last piece is what lets a join by LF give the final LF back. The views
// point into content, which must stay unchanged while they are used.
std::vector<std::string_view> cut_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = content.find('\n', start);
    lines.push_back(content.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

// Where the text may be wrapped on the line: the first occurrence that overlaps no highlight.
std::optional<std::size_t> free_occurrence(std::string_view line, std::string_view text) {
  const std::vector<MarkMatch> marks = find_marks(line);
  // The search resumes past the last hit, so an empty text would never advance; add_highlight_body
  // refuses blank text before it gets here.
  for (std::size_t at = line.find(text); at != std::string_view::npos; at = line.find(text, at + text.size())) {
    bool overlaps = false;
    // Half-open ranges overlap when each starts before the other ends. With a mark from 4 to 20, a
    // 3-byte text at 1 ends at 4 and is free; at 2 it ends at 5 and is not. The range takes in the
    // tags, so a word inside a matched tag is no place to wrap.
    for (const MarkMatch& mark : marks) overlaps |= at < mark.end && at + text.size() > mark.start;
    if (!overlaps) return at;
  }
  return std::nullopt;
}

// Takes owned strings because assigning note.content invalidates the views cut from it. The null
// value just reports a finished save; the remove body and the add handler put their own answers in
// its place.
NoteOutcome store(NotesState& state, std::string_view id, NoteFile& note, std::vector<std::string> lines) {
  note.content = join_note_lines(lines);
  TV_TRY(store_edited_note(state, id, std::move(note)));
  return json::Value();
}

}  // namespace

// Serves both the add and the remove route; removing ignores color.
const BodyRecord<HighlightReq>& highlight_req_body() {
  using R = HighlightReq;
  static const BodyRecord<R> body{
      "HighlightReq",
      {{json::field("text", &R::text, json::Presence::Required), ParamType::String, "One line of plain text to mark"},
       {json::field("color", &R::color), ParamType::String, "#rgb to #rrggbbaa or a colour name"}},
  };
  return body;
}

json::Read<HighlightReq> read_highlight_req(const json::Node& node) { return highlight_req_body().read(node); }

// Neither form admits a quote, a blank or an angle bracket, so the color can be written into
// data-color as it is and find_marks can read it back.
bool is_valid_highlight_color(std::string_view color) {
  auto all = [&](std::string_view text, auto accept) {
    for (char c : text) {
      // isxdigit is undefined for negative values other than EOF, which a plain char can hold for
      // non-ASCII bytes, hence the cast.
      if (!accept(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (color.starts_with('#')) {
    const std::string_view digits = color.substr(1);
    return digits.size() >= 3 && digits.size() <= 8 && all(digits, [](unsigned char c) { return std::isxdigit(c) != 0; });
  }
  // Setting bit 0x20 folds ASCII upper case to lower, 'R' (0x52) to 'r' (0x72), so one range test
  // covers both. Bytes from 0x80 up stay above 'z' and fail.
  return color.size() >= 3 && color.size() <= 20 && all(color, [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
}

// Edits the first prose line with a free place and returns, so one call adds at most one
// highlight.
NoteOutcome add_highlight_body(NotesLock& lock, std::string_view id, const std::string& text,
                               const std::optional<std::string>& color, const std::optional<IfMatch>& if_match) {
  return edit_visible_note(lock, id, if_match, [&](NotesState& state, NoteFile& note) -> NoteOutcome {
    // Trimming serves the blank test alone; the text is matched and wrapped with its outer blanks.
    // A text with an LF could never match, since the lines are cut there, and angle brackets could
    // bring in tags of their own.
    if (trim(text).empty() || text.find_first_of("\n<>") != std::string::npos) return note_refused(std::string(kTextRule));
    if (color && !is_valid_highlight_color(*color)) {
      return note_refused("Invalid color \"" + *color + "\" (use #rrggbb or a color name)");
    }
    const std::vector<std::string_view> cut = cut_lines(note.content);
    CodeFence fence;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      // Must see the lines in order, also those without the text, or a fence opened earlier would
      // be missed.
      if (!track_code_fence(fence, cut[i])) continue;
      auto at = free_occurrence(cut[i], text);
      if (!at) continue;
      std::vector<std::string> lines(cut.begin(), cut.end());
      const std::string open = color ? "<mark data-color=\"" + *color + "\">" : std::string("<mark>");
      // For "a big cat" and "big" at 2, the pieces are "a ", the opening tag, "big", the closing
      // tag and " cat".
      lines[i] = std::string(cut[i].substr(0, *at)) + open + text + "</mark>" + std::string(cut[i].substr(*at + text.size()));
      return store(state, id, note, std::move(lines));
    }
    return note_refused(std::string(kNotFoundText));
  });
}

// Unwraps the highlights whose inner text equals text byte for byte, whatever their color. No
// match is still a success, with a count of 0.
NoteOutcome remove_highlight_body(NotesLock& lock, std::string_view id, const std::string& text,
                                  const std::optional<IfMatch>& if_match) {
  return edit_visible_note(lock, id, if_match, [&](NotesState& state, NoteFile& note) -> NoteOutcome {
    const std::vector<std::string_view> cut = cut_lines(note.content);
    std::vector<std::string> lines;
    lines.reserve(cut.size());
    std::uint64_t removed = 0;
    CodeFence fence;
    for (std::string_view line : cut) {
      if (!track_code_fence(fence, line)) {
        lines.emplace_back(line);
        continue;
      }
      std::string rebuilt;
      // The first byte of the line not yet carried over. A highlight with another text leaves it
      // alone and so goes over whole with the next piece. For "x", a plain mark of "hi" and "y",
      // start is 1, the text runs from 7 to 9 and end is 16, which gives "x" + "hi" + "y".
      std::size_t copied = 0;
      for (const MarkMatch& mark : find_marks(line)) {
        const std::string_view marked = line.substr(mark.text_start, mark.text_end - mark.text_start);
        if (marked != text) continue;
        rebuilt += line.substr(copied, mark.start - copied);
        rebuilt += marked;
        copied = mark.end;
        ++removed;
      }
      rebuilt += line.substr(copied);
      lines.push_back(std::move(rebuilt));
    }
    // The tab file is written whatever the count.
    NoteOutcome stored = store(state, id, note, std::move(lines));
    // The count replaces the null value only after a successful save; a failure is returned as it
    // came.
    if (stored.has_value()) return json::Value(removed);
    return stored;
  });
}

boost::asio::awaitable<HttpResponse> etapi_add_highlight_handler(EtapiRequest& request) {
  // Built at the first request and shared by later ones, so the steps capture nothing and take
  // what they need from their arguments.
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request, const json::Node& body) { return on_note(request, from_body(read_highlight_req(body))); },
      [](const EtapiServerState& state, NoteInput<HighlightReq>& in) {
        return add_highlight_body(*state.stores.notes, in.id, in.value.text, in.value.color, in.if_match);
      },
      [](EtapiRequest& request, NoteOutcome outcome) {
        if (outcome.has_value()) {
          emit_note_changed(request.state->app, request.param("id"), "updated");
          outcome = json::Value{{"highlighted", true}};
        }
        return note_result_response(std::move(outcome));
      });
  return route(request);
}

boost::asio::awaitable<HttpResponse> etapi_remove_highlight_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request, const json::Node& body) { return on_note(request, from_body(read_highlight_req(body))); },
      [](const EtapiServerState& state, NoteInput<HighlightReq>& in) {
        return remove_highlight_body(*state.stores.notes, in.id, in.value.text, in.if_match);
      },
      [](EtapiRequest& request, NoteOutcome outcome) {
        if (outcome) {
          const json::Value count = std::move(*outcome);
          // With 0 removed no event is sent, though the answer is still a success.
          if (count.get<std::uint64_t>() > 0) emit_note_changed(request.state->app, request.param("id"), "updated");
          outcome = json::Value{{"removed", count}};
        }
        return note_result_response(std::move(outcome));
      });
  return route(request);
}

std::optional<std::string> list_highlights_body(NotesLock& lock, std::string_view id) {
  if (!valid_note_id(id)) return std::nullopt;
  return lock.with_lock([&](NotesState& state) -> std::optional<std::string> {
    const NoteFile* note = load_visible_note_file(state, id);
    if (note == nullptr) return std::nullopt;
    // Its views point into the note's content, so rows are written to out while the lock is still
    // held.
    struct MarkRow {
      std::string_view text;
      std::optional<std::string_view> color;
      std::uint64_t line = 0;
    };
    static const json::OutFields<MarkRow> mark_fields{
        .fields = {json::out_field("text", &MarkRow::text), json::out_field("color", &MarkRow::color),
                   json::out_field("line", &MarkRow::line)},
    };
    std::string out = "[";
    CodeFence fence;
    std::uint64_t number = 0;
    std::string_view rest = note->content;
    // Cut at every LF with CRs kept; the piece after a final LF is one more line.
    while (true) {
      const std::size_t lf = rest.find('\n');
      const std::string_view line = rest.substr(0, lf);
      // Counted before the fence test, so fenced lines count too and the numbers are the content's
      // own, from 1.
      ++number;
      if (track_code_fence(fence, line)) {
        for (const MarkMatch& mark : find_marks(line)) {
          if (out.size() > 1) out += ',';
          json::append_record(out, MarkRow{line.substr(mark.text_start, mark.text_end - mark.text_start), mark.color, number},
                              mark_fields);
        }
      }
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    out += ']';
    return out;
  });
}

boost::asio::awaitable<HttpResponse> etapi_list_highlights_handler(EtapiRequest& request) {
  static const EtapiHandler route = blocking_route(
      [](EtapiRequest& request) { return on_note(request); },
      [](const EtapiServerState& state, NoteInput<Nothing>& in) { return list_highlights_body(*state.stores.notes, in.id); },
      note_list_answer);
  return route(request);
}

}  // namespace torvane::etapi
