#include "cmd/trust/preview_markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm_version.h>
// Putting definitions back needs their line numbers and links, which only the library's node
// layout holds.
#include <cmark-gfm/node.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

static_assert(CMARK_GFM_VERSION == ((0 << 24) | (29 << 16) | (0 << 8) | 6),
              "the preview tree reads cmark-gfm 0.29.0.gfm.6's node layout and bounds its table costs; check both "
              "before upgrading");

namespace torvane {
namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist"};

bool label_char(char c) {
  return c != ']' && c != '[' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0';
}

// Some labels found are not definitions (inside code, say); a reference to them renders as
// text and is dropped with the lead-in.
FootnoteMarks footnote_marks(std::string_view text) {
  FootnoteMarks marks;
  std::unordered_set<std::string_view> seen;
  for (std::size_t at = text.find("[^"); at != std::string_view::npos; at = text.find("[^", at + 1)) {
    marks.openers.push_back(at);
    std::size_t end = at + 2;
    while (end < text.size() && label_char(text[end])) ++end;
    if (end == at + 2 || end + 1 >= text.size() || text[end] != ']' || text[end + 1] != ':') continue;
    std::string_view label = text.substr(at + 2, end - at - 2);
    if (seen.insert(label).second) marks.labels.push_back(label);
  }
  return marks;
}

// Puts each footnote definition back before the first top-level block written after it; the
// parser moved them all to the end in reference order.
void restore_definition_places(cmark_node* document) {
  std::vector<cmark_node*> definitions, blocks;
  for (cmark_node* n = document->first_child; n; n = n->next) {
    (n->type == CMARK_NODE_FOOTNOTE_DEFINITION ? definitions : blocks).push_back(n);
  }
  if (definitions.empty()) return;
  std::stable_sort(definitions.begin(), definitions.end(),
                   [](cmark_node* a, cmark_node* b) { return a->start_line < b->start_line; });
  for (cmark_node* d : definitions) cmark_node_unlink(d);
  std::size_t b = 0;
  for (cmark_node* d : definitions) {
    while (b < blocks.size() && blocks[b]->start_line <= d->start_line) ++b;
    if (b < blocks.size()) {
      cmark_node_insert_before(blocks[b], d);
    } else {
      cmark_node_append_child(document, d);
    }
  }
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

}  // namespace

PreviewTree parse_preview_markdown(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  PreviewTree tree;
  if (markdown.starts_with("\xEF\xBB\xBF")) markdown.remove_prefix(3);
  tree.text = markdown;
  // The parser drops definitions that nothing references, so every label is referenced once
  // from a lead-in of one paragraph per label, removed again after parsing.
  tree.marks = footnote_marks(markdown);
  std::string lead_in;
  for (std::string_view label : tree.marks.labels) {
    lead_in += "[^";
    lead_in += label;
    lead_in += "]\n\n";
  }
  tree.lead_in_lines = static_cast<int>(tree.marks.labels.size()) * 2;

  tree.parser.reset(cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE));
  if (!tree.parser) return tree;
  // Past the budget the text is read as if it held no tables: its rows stay paragraphs, and
  // whatever a row would have swallowed (an HTML line, a fence) is read as it stands.
  const bool tables = preview_parse_is_cheap(markdown);
  for (const char* name : kExtensions) {
    if (!tables && std::string_view(name) == "table") continue;
    cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
    if (!extension) continue;  // registered above; never missing in a working install
    cmark_parser_attach_syntax_extension(tree.parser.get(), extension);
    if (std::string_view(name) == "tasklist") tree.tasklist = extension;
  }
  // Fed in two pieces, so the text is never copied.
  cmark_parser_feed(tree.parser.get(), lead_in.data(), lead_in.size());
  cmark_parser_feed(tree.parser.get(), markdown.data(), markdown.size());
  tree.document.reset(cmark_parser_finish(tree.parser.get()));
  if (!tree.document) return tree;

  while (cmark_node* first = cmark_node_first_child(tree.document.get())) {
    if (first->start_line > tree.lead_in_lines || cmark_node_get_type(first) == CMARK_NODE_FOOTNOTE_DEFINITION) break;
    cmark_node_free(first);
  }
  if (!tree.marks.labels.empty()) restore_definition_places(tree.document.get());
  return tree;
}

bool preview_parse_is_cheap(std::string_view markdown) {
  // In cells built (some 50 ns each, three times that on a loaded machine), the list walks that
  // append them (a row's cells are a linked list walked to its end for every append) and bytes
  // scanned: about a tenth of a second at most on a busy desktop (bench/runnables_bench.cc),
  // and a table of a thousand rows of a hundred cells still fits. A shorter text gets 16 per
  // byte, which a table of two hundred columns still fits, and at least a millisecond's worth,
  // so that the table work never grows faster than the text: a few kilobytes of one wide row
  // cost a millisecond, not a tenth of a second (bench/markdown_tables_bench.cc).
  constexpr std::uint64_t kMostBudget = std::uint64_t{1} << 21;
  constexpr std::uint64_t kBudgetPerByte = 16;
  constexpr std::uint64_t kLeastBudget = std::uint64_t{1} << 14;
  const std::uint64_t budget =
      std::min(kMostBudget, std::max(kLeastBudget, kBudgetPerByte * static_cast<std::uint64_t>(markdown.size())));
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

}  // namespace torvane
