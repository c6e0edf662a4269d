// The plain-text views of a note's content: its outline (headings outside code fences), its
// first lines and a numbered or plain range of lines. All share one line rule: cut at every LF,
// drop the LF and one CR right before it, and count the text after the last LF as a line only
// when it is not empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::etapi {

// Walks the lines of a text by the rule above without copying.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The number of lines by the rule: the LFs, plus one when text follows the last LF.
std::uint64_t count_lines(std::string_view text);

// "{n right-aligned in 4 columns}│{line}"; five or more digits are written in full.
void append_numbered_line(std::string& out, std::uint64_t number, std::string_view line);

// The headings (1 to 6 "#" then a space or the end), each numbered, joined by LF. A line
// indented by 4 or more bytes of White_Space, or blank, is passed over, fences included; a
// fence opens on 3 or more "`" (else "~") and closes only on a run of its own character at
// least as long with nothing but White_Space after it.
std::string note_outline(std::string_view content);

// The first `count` lines joined by LF.
std::string note_first_lines(std::string_view content, std::uint64_t count);

// The lines numbered `from` to `to` (inclusive, from 1; nothing is validated), joined by LF.
std::string note_line_range(std::string_view content, std::uint64_t from, std::uint64_t to, bool numbered);

}  // namespace torvane::etapi
