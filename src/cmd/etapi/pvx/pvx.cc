/*
 * Turns a note into a line-based text notation and reads such text back into a document. The text
 * opens with a title line, then has one record per line, each known by its leading mark, and ends
 * with the raw content. Rendering escapes thread, message and highlight fields so that bars and
 * line feeds cannot split a record, and parsing splits on bare bars before it undoes the escapes.
 * Messages carry no thread id: they belong to the thread record above them, so the order of
 * records matters. The functions share no mutable state.
 */
#include "cmd/etapi/pvx/pvx.h"

#include <cstdint>
#include <optional>

#include "util/unicode.h"

namespace torvane::etapi {
namespace {

constexpr std::string_view kHeader = "\u00a7";
constexpr std::string_view kThread = "\u2020";
constexpr std::string_view kMessage = "\u2021";
constexpr std::string_view kHighlight = "\u00a4";
constexpr std::string_view kImageOpen = "\u00ab";
constexpr std::string_view kImageClose = "\u00bb";
constexpr std::string_view kContent = "\u00b6";

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The view points into the JSON value's own string, so it must not outlive the object. A missing
// member and one that is not a string both read as empty.
std::string_view string_member(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// A non-negative integer within 64 bits, else 0 (a float such as 7.0 included).
std::uint64_t number_member(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative number can still be stored as a signed integer, so the unsigned test alone
  // would turn it into 0.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return 0;
}

// Titles are one line of the notation: each line break becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The CR of a CR LF pair is dropped and its LF gives the space, so "a\r\nb" becomes "a b" with
    // a single space.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  return out;
}

// Digits with an optional leading plus; anything else gives 0 instead of an error: "+12" is 12,
// while "-3", "+" and "" are 0.
std::uint64_t pvx_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits and gives the 64-bit maximum; a digit 6 makes the result 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// One line of a body and where the next one starts: the LF and one CR before it removed.
struct BodyLine {
  std::string_view text;
  std::size_t next;  // offset after the line's LF, or the body's size
};

// None once the offset reaches the end, so a final LF opens no further line. The next offset is
// always past the current one, which lets a loop over lines end.
std::optional<BodyLine> line_at(std::string_view body, std::size_t at) {
  if (at >= body.size()) return std::nullopt;
  const std::size_t lf = body.find('\n', at);
  if (lf == std::string_view::npos) return BodyLine{body.substr(at), body.size()};
  std::string_view text = body.substr(at, lf - at);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return BodyLine{text, lf + 1};
}

bool is_record_start(std::string_view line) {
  for (std::string_view marker : {kThread, kMessage, kHighlight, kImageOpen, kContent}) {
    if (line.starts_with(marker)) return true;
  }
  return false;
}

}  // namespace

std::string escape_pvx_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '|') out += "\\|";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Reads left to right and consumes each escape whole, so an escaped backslash followed by n stays
// a backslash and an n. A backslash before any other character, or at the end, is kept as it is.
std::string pvx_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\\' || next == '|' || next == 'n') {
        out += next == 'n' ? '\n' : next;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Cuts at unescaped bars into at most `count` views, still escaped; the last takes the rest, bars
// included. With a count of 2, "a|b|c" gives "a" and "b|c". Fewer bars give fewer fields, which
// callers must check.
std::vector<std::string_view> pvx_split_fields(std::string_view text, std::size_t count) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size() && fields.size() + 1 < count; ++i) {
    if (text[i] == '\\') {
      ++i;  // a trailing backslash simply ends the scan
    } else if (text[i] == '|') {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  fields.push_back(text.substr(start));
  return fields;
}

std::string render_pvx(const NoteView& note) {
  std::string out;
  out.reserve(note.content.size() + note.title.size() + 64);
  out += kHeader;
  out += one_line(note.title);
  out += '\n';
  for (const json::Value& thread : note.threads) {
    std::string_view selected = string_member(thread, "selected_text");
    // The second spelling is used only when the first is absent or not a string; an empty first
    // one still wins.
    if (const json::Value* value = member(thread, "selected_text"); value == nullptr || !value->is_string()) {
      selected = string_member(thread, "selectedText");
    }
    out += kThread;
    // Ids are written escaped too: a bar or a line break in one must not cut the record.
    out += escape_pvx_field(string_member(thread, "id"));
    out += '|' + std::to_string(number_member(thread, "from"));
    out += '|' + std::to_string(number_member(thread, "to"));
    out += '|' + escape_pvx_field(selected);
    out += '|' + escape_pvx_field(string_member(thread, "description"));
    out += '\n';
    const json::Value* messages = member(thread, "messages");
    if (messages == nullptr || !messages->is_array()) continue;
    for (const json::Value& message : *messages) {
      out += kMessage;
      out += escape_pvx_field(string_member(message, "id"));
      out += '|' + escape_pvx_field(string_member(message, "body"));
      out += '\n';
    }
  }
  for (const json::Value& highlight : note.highlights) {
    const json::Value* color = member(highlight, "color");
    out += kHighlight;
    out += std::to_string(number_member(highlight, "from"));
    out += '|' + std::to_string(number_member(highlight, "to"));
    out += '|' + escape_pvx_field(color != nullptr && color->is_string() ? color->get<std::string>() : "yellow");
    out += '\n';
  }
  for (const auto& [name, value] : note.images) {
    out += kImageOpen;
    out += one_line(name);
    out += kImageClose;
    out += one_line(value);
    out += '\n';
  }
  out += kContent;
  out += '\n';
  // Content goes last and unescaped: the parser stops looking for records at the content mark, so
  // lines in it that resemble records are harmless.
  out += note.content;
  return out;
}

Result<PvxDocument> parse_pvx(std::string_view body) {
  if (!is_valid_utf8(body)) return fail("invalid utf8");
  auto first = line_at(body, 0);
  if (!first) return fail("empty input");
  if (!first->text.starts_with(kHeader)) return fail("missing \u00a7 header");
  PvxDocument document;
  document.title = first->text.substr(kHeader.size());
  auto second = line_at(body, first->next);
  if (!second || !is_record_start(second->text)) {
    // No records: the content is everything after the header line, byte for byte.
    document.content = body.substr(first->next);
    return document;
  }
  // The thread being filled is held here until the next thread record or the end, so that messages
  // can still be added to it.
  std::optional<json::Value> open_thread;
  auto close_thread = [&] {
    if (open_thread) document.threads.push_back(std::move(*open_thread));
    // Moving the value out leaves the optional engaged; without the reset the next close would add
    // the moved-from thread again.
    open_thread.reset();
  };
  for (auto line = second; line; line = line_at(body, line->next)) {
    const std::string_view text = line->text;
    // Each mark takes at least two bytes in UTF-8, so a shorter line cannot be a record.
    if (text.size() < 2) continue;
    if (text.starts_with(kContent)) {
      // Content starts on the line after the mark; the rest of the mark's own line is ignored.
      document.content = body.substr(line->next);
      break;
    }
    if (text.starts_with(kThread)) {
      close_thread();
      auto fields = pvx_split_fields(text.substr(kThread.size()), 5);
      if (fields.size() < 5) return fail("malformed thread: " + std::string(text));
      json::Value thread = json::Value::object();
      thread["id"] = pvx_unescape(fields[0]);
      thread["from"] = pvx_number(fields[1]);
      thread["to"] = pvx_number(fields[2]);
      thread["selected_text"] = pvx_unescape(fields[3]);
      thread["description"] = pvx_unescape(fields[4]);
      // The notation carries no times, so threads and messages get 0.
      thread["created_at"] = 0;
      thread["messages"] = json::Value::array();
      open_thread = std::move(thread);
    } else if (text.starts_with(kMessage)) {
      auto fields = pvx_split_fields(text.substr(kMessage.size()), 2);
      if (fields.size() < 2) return fail("malformed message: " + std::string(text));
      // A message ahead of any thread must still be well formed, but is then dropped.
      if (open_thread) {
        (*open_thread)["messages"].push_back(
            json::Value{{"id", pvx_unescape(fields[0])}, {"body", pvx_unescape(fields[1])}, {"created_at", 0}});
      }
    } else if (text.starts_with(kHighlight)) {
      auto fields = pvx_split_fields(text.substr(kHighlight.size()), 3);
      if (fields.size() < 3) return fail("malformed highlight: " + std::string(text));
      document.highlights.push_back(
          json::Value{{"from", pvx_number(fields[0])}, {"to", pvx_number(fields[1])}, {"color", pvx_unescape(fields[2])}});
    } else if (text.starts_with(kImageOpen)) {
      const std::string_view rest = text.substr(kImageOpen.size());
      const std::size_t close = rest.find(kImageClose);
      if (close != std::string_view::npos) {
        // When a name is repeated, the last value wins. A line without the closing mark is
        // skipped, not refused.
        document.images.insert_or_assign(std::string(rest.substr(0, close)), std::string(rest.substr(close + kImageClose.size())));
      }
    }
  }
  // No later record closes the last thread, so without this call it would be lost.
  close_thread();
  return document;
}

}  // namespace torvane::etapi
