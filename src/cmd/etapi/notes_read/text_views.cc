/*
 * Cuts text into lines and builds the outline, the first lines or a range from them. LineCursor
 * hands out views into the caller's text, and the builders pull from it until it runs dry or they
 * have enough, putting an LF before each line but the first. The outline also carries its fence
 * state from line to line, so it has to see them in order.
 */
#include "cmd/etapi/notes_read/text_views.h"

#include "util/unicode.h"

namespace torvane::etapi {

std::optional<std::string_view> LineCursor::next() {
  if (at_ >= text_.size()) return std::nullopt;
  std::size_t lf = text_.find('\n', at_);
  std::string_view line;
  if (lf == std::string_view::npos) {
    // A CR at the end of this last piece stays, as no LF follows it.
    line = text_.substr(at_);
    at_ = text_.size();
    return line;
  }
  line = text_.substr(at_, lf - at_);
  at_ = lf + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::uint64_t count_lines(std::string_view text) {
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  // Keeps the count equal to what LineCursor yields: "a\nb" and "a\nb\n" both give 2.
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

void append_numbered_line(std::string& out, std::uint64_t number, std::string_view line) {
  const std::string digits = std::to_string(number);
  // The test keeps the unsigned subtraction from wrapping for five or more digits.
  if (digits.size() < 4) out.append(4 - digits.size(), ' ');
  out += digits;
  out += "\u2502";
  out += line;
}

namespace {

std::size_t run_length(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == c) ++n;
  return n;
}

struct OutlineFence {
  char marker = 0;  // 0 while no fence is open
  std::size_t length = 0;
};

// True when the line is a heading to list; updates the fence state.
bool outline_heading(std::string_view line, OutlineFence& fence) {
  const std::string_view rest = trim_start(line);
  if (line.size() - rest.size() >= 4 || rest.empty()) return false;
  if (fence.marker != 0) {
    const std::size_t run = run_length(rest, fence.marker);
    // Four backticks are not closed by three, nor by a run with text after it.
    if (run >= fence.length && trim(rest.substr(run)).empty()) fence = {};
    return false;
  }
  for (char marker : {'`', '~'}) {
    const std::size_t run = run_length(rest, marker);
    if (run >= 3) {
      fence = {marker, run};
      return false;
    }
  }
  const std::size_t hashes = run_length(rest, '#');
  // "##" alone and "# a" pass; "#a" and seven hashes do not.
  return hashes >= 1 && hashes <= 6 && (hashes == rest.size() || rest[hashes] == ' ');
}

}  // namespace

std::string note_outline(std::string_view content) {
  std::string out;
  LineCursor lines(content);
  OutlineFence fence;
  std::uint64_t number = 0;
  bool first = true;
  while (auto line = lines.next()) {
    ++number;
    if (!outline_heading(*line, fence)) continue;
    if (!first) out += '\n';
    first = false;
    append_numbered_line(out, number, *line);
  }
  return out;
}

std::string note_first_lines(std::string_view content, std::uint64_t count) {
  std::string out;
  LineCursor lines(content);
  for (std::uint64_t taken = 0; taken < count; ++taken) {
    auto line = lines.next();
    if (!line) break;
    // Tests the position, not whether `out` is empty, since the first line may itself be empty.
    if (taken > 0) out += '\n';
    out += *line;
  }
  return out;
}

std::string note_line_range(std::string_view content, std::uint64_t from, std::uint64_t to, bool numbered) {
  std::string out;
  LineCursor lines(content);
  std::uint64_t number = 0;
  bool first = true;
  // `number` is the last line read, so the walk stops after line `to` without scanning the rest. A
  // `from` of 0 acts like 1, and a `from` past `to` gives an empty string.
  while (number < to) {
    auto line = lines.next();
    if (!line) break;
    ++number;
    if (number < from) continue;
    if (!first) out += '\n';
    first = false;
    if (numbered) append_numbered_line(out, number, *line);
    else out += *line;
  }
  return out;
}

}  // namespace torvane::etapi
