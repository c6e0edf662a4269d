#include "lib/markdown/parse_budget.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

#include "util/hex.h"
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

// Where an opener on a line is surely a block's start, or inside code, so that no inline reader
// scans it: after at most three spaces, block quote markers and bullet list markers (each with
// at most three spaces before it), or anywhere after a bullet followed by five spaces (code).
// Nothing when no such place is on the line. An ordered list marker may continue a paragraph,
// as may four spaces or a tab: an opener after them is not sure.
std::size_t sure_block_place(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t at = start;
  auto spaces = [&] {
    std::size_t count = 0;
    while (at < end && text[at] == ' ') ++at, ++count;
    return count;
  };
  for (;;) {
    if (spaces() > 3) return std::string_view::npos;
    if (at < end && text[at] == '>') {
      ++at;
      if (at < end && text[at] == ' ') ++at;
      continue;
    }
    if (at + 1 < end && (text[at] == '-' || text[at] == '+' || text[at] == '*') && text[at + 1] == ' ') {
      ++at;
      if (spaces() >= 5) return at;
      continue;
    }
    return at;
  }
}

// The first byte of a line that cannot be part of containers' and list items' markers: an
// opener there, and only there, may yet be a block's start.
std::size_t first_past_markers(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t found = text.substr(start, end - start).find_first_not_of(" \t>-+*.)0123456789");
  return found == std::string_view::npos ? end : start + found;
}

bool email_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool spacechar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool capital(char c) { return c >= 'A' && c <= 'Z'; }

// The length of the run of `c` that ends just before `at`.
std::size_t run_before(std::string_view text, std::size_t at, char c) {
  std::size_t from = at;
  while (from > 0 && text[from - 1] == c) --from;
  return at - from;
}

struct HtmlOpener {
  std::size_t at = 0;       // its "<"
  std::size_t changed = 0;  // the byte that, changed, makes it fail at once
  std::uint64_t cost = 0;   // the bytes its scan may read
  bool ends = false;        // an end it can match lies before its run's end
  bool plain = false;       // text before it on its line, no escape, no link or mail address,
                            // nothing around it that the change would change
};

// Calls `visit(opener)` for every raw HTML opener that inline readers may scan, from the
// text's end to its start: walking back, the next end each kind can match is at hand.
template <class Visit>
void scan_html_openers(std::string_view text, Visit visit) {
  constexpr std::size_t none = std::string_view::npos;
  // The next ">" of all; the next two "?>" whose run of "?" is odd (an even run's last "?" is
  // taken with the one before it, and the scan goes on); the next "]]>" whose run of "]" is two
  // more than a multiple of three.
  std::size_t gt = none, instruction = none, after_instruction = none, cdata = none;
  std::size_t run_end = text.size();
  std::size_t end = text.size();
  for (;;) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
    // A line of spaces, tabs and quote markers alone ends every paragraph.
    if (text.substr(start, end - start).find_first_not_of(" \t>") == std::string_view::npos) {
      run_end = start;
    } else {
      const std::size_t sure = sure_block_place(text, start, end);
      const std::size_t past_markers = first_past_markers(text, start, end);
      for (std::size_t at = end; at-- > start;) {
        const char c = text[at];
        if (c == '>') {
          gt = at;
          if (run_before(text, at, '?') % 2 == 1) {
            after_instruction = instruction;
            instruction = at;
          }
          const std::size_t brackets = run_before(text, at, ']');
          if (brackets >= 2 && brackets % 3 == 2) cdata = at;
          continue;
        }
        if (c != '<' || at + 1 >= text.size() || at == sure) continue;
        HtmlOpener opener{at, at + 1};
        std::size_t found = none;
        // Its "?", changed, would also change the "?>" that may end an instruction around it.
        bool ends_others = false;
        if (text[at + 1] == '?') {
          std::size_t past = at + 1;
          while (past < text.size() && text[past] == '?') ++past;
          if (past < text.size() && text[past] == '>') {
            found = (past - at - 2) % 2 == 1 ? past : after_instruction;
            ends_others = true;
          } else {
            found = instruction;
          }
        } else if (text.compare(at + 1, 8, "![CDATA[") == 0) {
          opener.changed = at + 3;
          found = cdata;
        } else if (text[at + 1] == '!' && at + 2 < text.size() && capital(text[at + 2])) {
          std::size_t past = at + 2;
          while (past < text.size() && capital(text[past])) ++past;
          if (past < text.size() && spacechar(text[past])) {
            found = gt;
          } else {
            found = past;  // fails at once
          }
        } else {
          continue;
        }
        opener.ends = found != none && found < run_end;
        opener.cost = (opener.ends ? found : run_end) - at;
        std::size_t mail = at + 1;
        while (mail < text.size() && email_char(text[mail])) ++mail;
        std::size_t before = at;
        while (before > start && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
        opener.plain = !ends_others && at != past_markers && run_before(text, at, '\\') % 2 == 0 &&
                       !(mail < text.size() && text[mail] == '@') && text[before - 1] != '(' && text[before - 1] != ':';
        visit(opener);
      }
    }
    if (start == 0) return;
    end = start - 1;
    if (end > 0 && text[end] == '\n' && text[end - 1] == '\r') --end;
  }
}

// How far past the raw HTML budget a text is: none, so that the openers that cannot end make it
// fit (`Exact`), or so that every opener an inline reader may scan has to fail.
enum class HtmlExcess { None, Exact, All };

HtmlExcess html_excess(std::string_view markdown) {
  // A scanned byte is about a nanosecond: the most is some tens of milliseconds.
  const std::uint64_t budget = budget_for(markdown.size(), std::uint64_t{1} << 16, 16, std::uint64_t{1} << 24);
  std::uint64_t total = 0, kept = 0;
  scan_html_openers(markdown, [&](const HtmlOpener& opener) {
    total += opener.cost;
    if (opener.ends || !opener.plain) kept += opener.cost;
  });
  if (total <= budget) return HtmlExcess::None;
  return kept <= budget ? HtmlExcess::Exact : HtmlExcess::All;
}

// The punctuation a mark may be, in the order it is taken: none means anything beside what
// stands around a mark (after "<", "<!-", "&" or "[", before "["), or stops a scan that "!",
// "?" or a letter would not; a quote, "=", "/", ";", ":", "^", "-", brackets, parentheses, "|",
// "~", emphasis and escapes all would. Each with the names of the entities that spell it, and
// whether it may stand in a mail address as "?" may.
struct MarkCandidate {
  char mark;
  bool in_mail;
  std::array<const char*, 2> entities;
};
constexpr MarkCandidate kPunctuationMarks[] = {
    {'$', true, {"&dollar;", nullptr}}, {'%', true, {"&percnt;", nullptr}}, {'@', false, {"&commat;", nullptr}},
    {'#', true, {"&num;", nullptr}},    {'+', true, {"&plus;", nullptr}},   {'{', true, {"&lcub;", "&lbrace;"}},
    {'}', true, {"&rcub;", "&rbrace;"}}, {'.', true, {"&period;", nullptr}}, {',', false, {"&comma;", nullptr}},
};

// Then control characters, which no scan stops at either, but which emphasis beside them reads
// as it reads a letter; then bytes that no UTF-8 holds, which stop every scan over them.
constexpr std::string_view kControlMarks = "\x01\x02\x03\x04\x05\x06\x07\x08\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x7F";
constexpr std::string_view kInvalidMarks = "\xC0\xC1\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF";

// The ASCII bytes that an entity in the text may spell: numeric ones, and the names above.
std::array<bool, 128> spelled_by_entities(std::string_view text) {
  std::array<bool, 128> spelled{};
  for (const MarkCandidate& candidate : kPunctuationMarks) {
    for (const char* entity : candidate.entities) {
      if (entity && text.find(entity) != std::string_view::npos) spelled[static_cast<unsigned char>(candidate.mark)] = true;
    }
  }
  for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    std::size_t digit = at + 2;
    const bool hex = digit < text.size() && (text[digit] == 'x' || text[digit] == 'X');
    if (hex) ++digit;
    std::uint32_t value = 0;
    std::size_t count = 0;
    for (; digit < text.size() && count < 8; ++digit, ++count) {
      const char c = text[digit];
      const int d = hex ? hex_digit_value(c) : std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : -1;
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (count > 0 && value < 128) spelled[value] = true;
  }
  return spelled;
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

bool html_openers_are_cheap(std::string_view markdown) { return html_excess(markdown) == HtmlExcess::None; }

std::optional<OpenerRewrite> rewrite_costly_openers(std::string_view markdown, bool keep_length) {
  const OpenerCosts costs = image_opener_costs(markdown);
  const bool images = costs.walks > costs.budget;
  const HtmlExcess html = html_excess(markdown);
  if (!images && html == HtmlExcess::None) return std::nullopt;
  // What each mark stands for. "?" takes the first punctuation it may, as only punctuation that
  // a mail address may hold keeps "<?a@b.c>" a link; "!" and "?" may have emphasis beside them,
  // the "C" of "<![CDATA[" has none.
  std::string originals = html == HtmlExcess::None ? "!" : "?!C";
  std::array<bool, 256> held{};
  for (char c : markdown) held[static_cast<unsigned char>(c)] = true;
  const std::array<bool, 128> spelled = spelled_by_entities(markdown);
  // A mark for each, or none when some has none.
  auto pick_marks = [&] {
    std::string marks;
    auto free = [&](char mark) { return !held[static_cast<unsigned char>(mark)] && marks.find(mark) == std::string::npos; };
    for (char original : originals) {
      const std::size_t had = marks.size();
      for (const MarkCandidate& candidate : kPunctuationMarks) {
        if (original == '?' && !candidate.in_mail) continue;
        if (free(candidate.mark) && !spelled[static_cast<unsigned char>(candidate.mark)]) {
          marks += candidate.mark;
          break;
        }
      }
      for (std::string_view others : {kControlMarks, kInvalidMarks}) {
        for (char mark : others) {
          if (marks.size() > had) break;
          if (free(mark)) marks += mark;
        }
      }
      if (marks.size() == had) return std::string();
    }
    return marks;
  };
  std::string marks = pick_marks();
  OpenerRewrite out;
  std::string repaired;
  if (!marks.empty()) {
    out.text = markdown;
  } else {
    // Every candidate byte is there: read as UTF-8, the text holds none. Where lengths must
    // stay, a byte read back decides nothing for the reader that asked.
    marks = std::string("\xFF\xFE\xFD").substr(0, originals.size());
    if (keep_length) {
      out.text = markdown;
    } else {
      repaired = to_utf8_lossy(markdown);
      out.text = repaired;
      markdown = repaired;
    }
  }
  for (std::size_t i = 0; i < 256; ++i) out.restored[i] = static_cast<char>(i);
  std::array<char, 256> mark_of = out.restored;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    out.restored[static_cast<unsigned char>(marks[i])] = originals[i];
    mark_of[static_cast<unsigned char>(originals[i])] = marks[i];
  }
  // Decided on the text as it stands; the changes go to the copy.
  const std::string_view text = markdown;
  auto change = [&](std::size_t at) { out.text[at] = mark_of[static_cast<unsigned char>(text[at])]; };
  if (images) {
    scan_openers(
        text,
        [&](std::size_t at) {
          if (!is_cdata_opener(text, at)) change(at);
        },
        [] {}, [] {});
  }
  if (html != HtmlExcess::None) {
    scan_html_openers(text, [&](const HtmlOpener& opener) {
      if (html == HtmlExcess::All || (!opener.ends && opener.plain)) change(opener.changed);
    });
  }
  return out;
}

}  // namespace torvane
