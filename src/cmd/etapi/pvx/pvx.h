// PVX, the compact line notation of a note: "§" title, thread "†", message "‡", highlight "¤"
// and image "«…»" records, then "¶" and the content byte for byte. The writer and the reader
// are built so that writing a note and reading the text back gives the same title and content:
// line breaks in a title are written as spaces, and the content is everything after the "¶"
// line, its line ends and final line feed included.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/note_view.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane::etapi {

// "\" → "\\", then "|" → "\|", then LF → "\n"; a CR is left alone.
std::string escape_pvx_field(std::string_view text);
// One pass: "\\" → "\", "\n" → LF, "\|" → "|"; any other backslash stays with what follows.
std::string pvx_unescape(std::string_view text);
// At most `count` fields cut at unescaped bars; a backslash passes over the byte after it,
// and the last field keeps any further bars. Nothing is unescaped.
std::vector<std::string_view> pvx_split_fields(std::string_view text, std::size_t count);

std::string render_pvx(const NoteView& note);

struct PvxDocument {
  std::string title;
  std::string content;
  std::vector<json::Value> threads;
  std::vector<json::Value> highlights;
  std::map<std::string, std::string> images;
};

// Errors: "invalid utf8", "empty input", "missing § header", "malformed thread: {line}",
// "malformed message: {line}", "malformed highlight: {line}".
Result<PvxDocument> parse_pvx(std::string_view body);

}  // namespace torvane::etapi
