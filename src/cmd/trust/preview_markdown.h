// The Markdown tree the preview shows: CommonMark with tables, footnotes, strikethrough and
// task lists, raw HTML kept. The preview renders this tree and the runnable content is read from
// it, so a block the preview shows as text is never runnable and every code block it shows is
// seen. Every footnote definition stays in the tree, also one that nothing references (the
// parser alone would drop it and the blocks inside it), and stands where it was written. A text
// whose tables would keep the parser long is read without the tables extension, by both.
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "util/c_handle.h"

namespace torvane {

struct FootnoteMarks {
  std::vector<std::string_view> labels;  // every "[^label]:", first occurrences in order
  std::vector<std::size_t> openers;      // the offset of every "[^", ascending
};

struct PreviewTree {
  std::string_view text;  // the text parsed: the input without a leading byte order mark
  FootnoteMarks marks;
  // Line numbers of the nodes count these lines before `text` (one paragraph per label, which
  // keeps every definition referenced; its nodes are gone from the tree).
  int lead_in_lines = 0;
  CHandle<cmark_parser, cmark_parser_free> parser;  // its extension list renders the tree
  CHandle<cmark_node, cmark_node_free> document;    // null when the parser ran out of memory
  cmark_syntax_extension* tasklist = nullptr;
};

// Safe to call from several threads at once. The tables extension's own costs grow with the
// square of a table row's cells and, for every line shaped like a table's delimiter row, with
// the paragraph before it; it reads the text only when `preview_parse_is_cheap` says so, which
// keeps the parse linear in the text's length.
PreviewTree parse_preview_markdown(std::string_view markdown);

// Whether the tables extension's work on the text stays within its budget, which grows with
// the text's length up to a fixed bound: an upper bound, from one pass over the lines, of the
// cells it builds.
bool preview_parse_is_cheap(std::string_view markdown);

}  // namespace torvane
