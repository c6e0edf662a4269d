#include "lib/markdown/parse_budget.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "util/unicode.h"

namespace torvane {
namespace {

// A budget in proportion to the text, at least `least` and at most `most`, so that the work
// the budget lets through never grows faster than the text.
std::uint64_t budget_for(std::size_t bytes, std::uint64_t least, std::uint64_t per_byte, std::uint64_t most) {
  return std::min(most, std::max(least, per_byte * static_cast<std::uint64_t>(bytes)));
}

bool table_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A superset of the lines that the tables extension checks as a delimiter row under a
// paragraph, once the container markers before it are gone: only pipes, colons, hyphens and
// spaces, with a hyphen, and a pipe or colon (hyphens and spaces alone are a heading's underline,
// a thematic break or a list item there, all found before the extension is asked).
bool may_be_delimiter_row(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && (table_space(line[at]) || line[at] == '>')) ++at;
  bool hyphen = false;
  bool mark = false;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '-') {
      hyphen = true;
    } else if (c == '|' || c == ':') {
      mark = true;
    } else if (!table_space(c)) {
      return false;
    }
  }
  return hyphen && mark;
}

// The "!" of "<![CDATA[", which may start an HTML block or raw HTML: it stays, and is not counted.
bool is_cdata_opener(std::string_view text, std::size_t bang) {
  return bang > 0 && text[bang - 1] == '<' && text.compare(bang + 1, 7, "[CDATA[") == 0;
}

struct OpenerCosts {
  std::uint64_t budget = 0;
  std::uint64_t walks = 0;
};

// Calls `visit(offset)` for every "!" that may open an image (followed by "[", not escaped),
// `close()` for every "]" and `blank_line()` for every line of spaces and tabs alone.
template <class Visit, class Close, class Blank>
void scan_openers(std::string_view text, Visit visit, Close close, Blank blank_line) {
  bool blank = true;
  bool escaped = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      if (blank) blank_line();
      blank = true;
      escaped = false;
      continue;
    }
    if (c != ' ' && c != '\t') blank = false;
    if (c == '!' && !escaped && at + 1 < text.size() && text[at + 1] == '[') {
      visit(at);
    } else if (c == ']') {
      close();
    }
    escaped = c == '\\' && !escaped;
  }
}

OpenerCosts image_opener_costs(std::string_view markdown) {
  // A walk's step is a few nanoseconds: the most is some tens of milliseconds.
  OpenerCosts costs{budget_for(markdown.size(), std::uint64_t{1} << 16, 16, std::uint64_t{1} << 24)};
  // The openers that a link's walk may pass: a blank line ends every paragraph, in any container.
  std::uint64_t open = 0;
  scan_openers(
      markdown,
      [&](std::size_t at) {
        if (!is_cdata_opener(markdown, at)) ++open;
      },
      [&] { costs.walks += open; }, [&] { open = 0; });
  return costs;
}

}  // namespace

bool preview_parse_is_cheap(std::string_view markdown) {
  // In cells built (some 50 ns each, three times that on a loaded machine), the list walks that
  // append them (a row's cells are a linked list walked to its end for every append) and bytes
  // scanned: about a tenth of a second at most on a busy desktop (bench/runnables_bench.cc),
  // and a table of a thousand rows of a hundred cells still fits. A shorter text gets 16 per
  // byte, which a table of two hundred columns still fits, and at least a millisecond's worth,
  // so that the table work never grows faster than the text: a few kilobytes of one wide row
  // cost a millisecond, not a tenth of a second (bench/markdown_budgets_bench.cc).
  const std::uint64_t budget = budget_for(markdown.size(), std::uint64_t{1} << 14, 16, std::uint64_t{1} << 21);
  auto row_cost = [](std::string_view row) {
    const auto cells = static_cast<std::uint64_t>(std::count(row.begin(), row.end(), '|')) + 1;
    return cells + cells * cells / 16 + row.size() / 64;
  };
  std::uint64_t total = 0;
  std::uint64_t paragraph = 0;  // the rows that a header check of the line before would read
  bool table = false;           // the lines since a delimiter row may be a table's rows
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    start = end + (markdown.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    // A blank line ends every paragraph and table, in any container.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      paragraph = 0;
      table = false;
      continue;
    }
    const std::uint64_t cost = row_cost(line);
    // A row is read at most twice (its match, then the row itself); a delimiter row also
    // reads itself and the whole paragraph before it, as the header check.
    if (table) total += 2 * cost;
    if (may_be_delimiter_row(line)) {
      total += cost + paragraph;
      table = true;
    }
    paragraph += cost;
    if (total > budget) return false;
  }
  return true;
}

bool image_openers_are_cheap(std::string_view markdown) {
  const OpenerCosts costs = image_opener_costs(markdown);
  return costs.walks <= costs.budget;
}

std::optional<OpenerRewrite> rewrite_image_openers(std::string_view markdown, bool keep_length) {
  const OpenerCosts costs = image_opener_costs(markdown);
  if (costs.walks <= costs.budget) return std::nullopt;
  std::array<bool, 256> held{};
  for (char c : markdown) held[static_cast<unsigned char>(c)] = true;
  OpenerRewrite out;
  // Punctuation, as "!" is, keeps emphasis beside it as it was, unless an entity may spell it:
  // then a byte that no UTF-8 holds.
  const bool numeric_entities = markdown.find("&#") != std::string_view::npos;
  for (const auto& [mark, entity] : {std::pair{'$', "&dollar;"}, std::pair{'%', "&percnt;"}, std::pair{'@', "&commat;"}}) {
    if (!numeric_entities && !held[static_cast<unsigned char>(mark)] && markdown.find(entity) == std::string_view::npos) {
      out.mark = mark;
      break;
    }
  }
  for (char mark : std::string_view("\xC0\xC1\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF")) {
    if (out.mark) break;
    if (!held[static_cast<unsigned char>(mark)]) out.mark = mark;
  }
  if (out.mark) {
    out.text = markdown;
  } else {
    // Every such byte is there: read as UTF-8, the text holds none. Where lengths must stay, a
    // byte read back as "!" decides nothing for the reader that asked.
    out.text = keep_length ? std::string(markdown) : to_utf8_lossy(markdown);
    out.mark = '\xFF';
  }
  const std::string_view text = out.text;
  scan_openers(
      text,
      [&](std::size_t at) {
        if (!is_cdata_opener(text, at)) out.text[at] = out.mark;
      },
      [] {}, [] {});
  return out;
}

}  // namespace torvane
