#include "lib/markdown/preview_tree.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm_version.h>
// Putting definitions back needs their line numbers and links, which only the library's node
// layout holds.
#include <cmark-gfm/node.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "lib/markdown/parse_budget.h"

static_assert(CMARK_GFM_VERSION == ((0 << 24) | (29 << 16) | (0 << 8) | 6),
              "the preview tree reads cmark-gfm 0.29.0.gfm.6's node layout and bounds its table, image opener and raw "
              "HTML opener costs; check both before upgrading");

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

// The lines a paragraph's text spans: one, and one more for each line break in it.
int paragraph_lines(cmark_node* paragraph) {
  int lines = 1;
  for (cmark_node* node = paragraph->first_child; node; node = next_in_tree(node, paragraph, true)) {
    if (node->type == CMARK_NODE_SOFTBREAK || node->type == CMARK_NODE_LINEBREAK) ++lines;
    if (node->type == CMARK_NODE_HTML_INLINE) {
      lines += static_cast<int>(std::count(node->as.literal.data, node->as.literal.data + node->as.literal.len, '\n'));
    }
  }
  return lines;
}

// A table that interrupts a paragraph leaves the lines before its header row in a paragraph the
// library gives line 0, and gives the table the paragraph's first line. The paragraph gets that
// line back and the table the line after the paragraph's, so that what finds blocks by their
// lines (the lead-in's removal, the definitions' places, the block after a fence) keeps both.
void restore_split_paragraph_lines(cmark_node* document) {
  for (cmark_node* node = document; node;) {
    cmark_node* next = node->next;
    if (node->type == CMARK_NODE_PARAGRAPH && node->start_line == 0 && next &&
        std::string_view(cmark_node_get_type_string(next)) == "table") {
      const int lines = paragraph_lines(node);
      node->start_line = next->start_line;
      node->start_column = next->start_column;
      node->end_line = next->start_line + lines - 1;
      next->start_line += lines;
    }
    // Only blocks hold paragraphs: no walk into inlines.
    const bool blocks = node->first_child && CMARK_NODE_TYPE_BLOCK_P(static_cast<cmark_node_type>(node->first_child->type));
    node = next_in_tree(node, document, blocks);
  }
}

void restore_marks(cmark_chunk& chunk, const std::array<char, 256>& restored) {
  // Only marks are written: some strings are the library's constants.
  for (unsigned char* byte = chunk.data; byte != chunk.data + chunk.len; ++byte) {
    if (restored[*byte] != static_cast<char>(*byte)) *byte = static_cast<unsigned char>(restored[*byte]);
  }
}

// Every string of the tree says what each mark stands for where a budget had the parser read
// the mark. The bytes are the parser's own copies, changed in place (the length stays).
void restore_openers(cmark_node* document, const std::array<char, 256>& restored) {
  for (cmark_node* node = document; node;) {
    switch (node->type) {
      case CMARK_NODE_CODE_BLOCK:
        restore_marks(node->as.code.info, restored);
        restore_marks(node->as.code.literal, restored);
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        restore_marks(node->as.link.url, restored);
        restore_marks(node->as.link.title, restored);
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_FOOTNOTE_REFERENCE:
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        restore_marks(node->as.literal, restored);
        break;
      default:
        break;
    }
    node = next_in_tree(node, document, true);
  }
}

}  // namespace

PreviewTree parse_preview_markdown(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  PreviewTree tree;
  if (markdown.starts_with("\xEF\xBB\xBF")) markdown.remove_prefix(3);
  // The budgets decide on the text as written (parse_budget.h says how a text past one is read).
  const bool tables = preview_parse_is_cheap(markdown);
  std::optional<OpenerRewrite> rewrite = rewrite_costly_openers(markdown, false);
  if (rewrite) {
    tree.changed = std::make_unique<std::string>(std::move(rewrite->text));
    markdown = *tree.changed;
  }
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

  restore_split_paragraph_lines(tree.document.get());
  while (cmark_node* first = cmark_node_first_child(tree.document.get())) {
    if (first->start_line > tree.lead_in_lines || cmark_node_get_type(first) == CMARK_NODE_FOOTNOTE_DEFINITION) break;
    cmark_node_free(first);
  }
  if (!tree.marks.labels.empty()) restore_definition_places(tree.document.get());
  if (rewrite) restore_openers(tree.document.get(), rewrite->restored);
  return tree;
}

cmark_node* next_in_tree(cmark_node* node, const cmark_node* root, bool enter) {
  if (enter && node->first_child) return node->first_child;
  while (node != root && !node->next) node = node->parent;
  return node == root ? nullptr : node->next;
}

NodeHandle parse_commonmark(std::string_view markdown) {
  // Its readers take offsets into the text, so the opener budgets keep the length.
  const std::optional<OpenerRewrite> rewrite = rewrite_costly_openers(markdown, true);
  if (rewrite) markdown = rewrite->text;
  NodeHandle document(cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  if (document && rewrite) restore_openers(document.get(), rewrite->restored);
  return document;
}

}  // namespace torvane
