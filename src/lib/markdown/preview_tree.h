// The library's own cmark-gfm trees: the preview's (CommonMark with tables, footnotes,
// strikethrough and task lists, raw HTML kept) and plain CommonMark's. The preview renders its
// tree and the runnable content is read from it, so a block the preview shows as text is never
// runnable and every code block it shows is seen. Every footnote definition stays in the tree,
// also one that nothing references (the parser alone would drop it and the blocks inside it),
// and stands where it was written. A text past a parse budget (parse_budget.h) is read the
// budget's way, by both. Only src/lib/markdown/ includes this header: the other areas get what
// they need from the library's other headers, which hold no cmark-gfm type.
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/c_handle.h"

namespace torvane {

struct FootnoteMarks {
  std::vector<std::string_view> labels;  // every "[^label]:", first occurrences in order
  std::vector<std::size_t> openers;      // the offset of every "[^", ascending
};

using NodeHandle = CHandle<cmark_node, cmark_node_free>;

struct PreviewTree {
  // The text parsed: the input without a leading byte order mark, or `changed` when an opener
  // budget had it changed (its nodes say what the input said).
  std::string_view text;
  std::unique_ptr<std::string> changed;
  FootnoteMarks marks;
  // Line numbers of the nodes count these lines before `text` (one paragraph per label, which
  // keeps every definition referenced; its nodes are gone from the tree).
  int lead_in_lines = 0;
  CHandle<cmark_parser, cmark_parser_free> parser;  // its extension list renders the tree
  NodeHandle document;                              // null when the parser ran out of memory
  cmark_syntax_extension* tasklist = nullptr;
};

// Safe to call from several threads at once; linear in the text's length.
PreviewTree parse_preview_markdown(std::string_view markdown);

// Plain CommonMark with the default options and no extension, under the opener budgets too;
// null when the parser ran out of memory.
NodeHandle parse_commonmark(std::string_view markdown);

// The node after `node` in a walk of `root`'s tree in document order: its first child when
// `enter` and it has one, else the first node after its own subtree; null past `root`'s.
cmark_node* next_in_tree(cmark_node* node, const cmark_node* root, bool enter);

}  // namespace torvane
