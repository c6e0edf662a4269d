#include "cmd/files/markdown_render.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm_version.h>
// The footnote fix-up needs the link from a reference to its definition, which only the
// library's node layout holds.
#include <cmark-gfm/node.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/unicode.h"

static_assert(CMARK_GFM_VERSION == ((0 << 24) | (29 << 16) | (0 << 8) | 6),
              "the footnote fix-up reads cmark-gfm 0.29.0.gfm.6's node layout; check it before upgrading");

namespace torvane {
namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist"};

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

bool label_char(char c) {
  return c != ']' && c != '[' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0';
}

struct FootnoteMarks {
  std::vector<std::string_view> labels;  // every "[^label]:", first occurrences in order
  std::vector<std::size_t> openers;      // the offset of every "[^", ascending
};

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

// Line starts as the parser counts lines: LF, CR LF and a lone CR each end one.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
       at = text.find_first_of("\r\n", at + 1)) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    starts.push_back(at + 1);
  }
  return starts;
}

// Which top-level blocks' source holds a "[^", so that only their inlines are searched for
// footnote references (inlines are most of the nodes). A block's source runs to the start of
// the next block.
std::unordered_set<cmark_node*> blocks_with_openers(cmark_node* document, std::string_view text,
                                                    const std::vector<std::size_t>& openers, int lead_in_lines) {
  std::unordered_set<cmark_node*> out;
  if (openers.empty()) return out;
  const auto starts = line_starts(text);
  auto offset = [&](int line) {  // of a line of the parsed text, which the lead-in precedes
    const long index = static_cast<long>(line) - lead_in_lines - 1;
    if (index < 0) return std::size_t{0};
    return static_cast<std::size_t>(index) < starts.size() ? starts[index] : text.size();
  };
  for (cmark_node* block = document->first_child; block; block = block->next) {
    const std::size_t begin = offset(block->start_line);
    const std::size_t end = block->next && block->next->start_line > block->start_line
                                ? offset(block->next->start_line)
                                : text.size();
    auto first = std::lower_bound(openers.begin(), openers.end(), begin);
    if (block->type == CMARK_NODE_FOOTNOTE_DEFINITION || (first != openers.end() && *first < end)) out.insert(block);
  }
  return out;
}

cmark_node* html_node(cmark_node_type type, const std::string& literal) {
  cmark_node* node = cmark_node_new(type);
  cmark_node_set_literal(node, literal.c_str());
  return node;
}

std::string_view chunk(const cmark_chunk& c) {
  return {reinterpret_cast<const char*>(c.data), static_cast<std::size_t>(c.len)};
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

// What the preview writes otherwise than the stock renderer, found in one walk.
struct Rewrites {
  std::vector<cmark_node*> references;
  std::vector<cmark_node*> definitions;
  std::vector<cmark_node*> task_items;
  std::unordered_map<cmark_node*, int> numbers;  // definition -> footnote number
};

// Labels are numbered by their first occurrence, as a reference or as a definition. Inlines
// are looked at only inside `searched` top-level blocks.
Rewrites find_rewrites(cmark_node* document, cmark_syntax_extension* tasklist,
                       const std::unordered_set<cmark_node*>& searched) {
  Rewrites found;
  bool search = false;
  for (cmark_node* node = document->first_child; node;) {
    if (node->parent == document) search = searched.contains(node);
    cmark_node* definition = nullptr;
    if (node->type == CMARK_NODE_FOOTNOTE_REFERENCE) {
      found.references.push_back(node);
      definition = node->parent_footnote_def;
    } else if (node->type == CMARK_NODE_FOOTNOTE_DEFINITION) {
      found.definitions.push_back(node);
      definition = node;
    } else if (node->type == CMARK_NODE_ITEM && tasklist && node->extension == tasklist) {
      found.task_items.push_back(node);
    }
    if (definition) found.numbers.emplace(definition, static_cast<int>(found.numbers.size()) + 1);
    if (node->first_child && (search || CMARK_NODE_TYPE_BLOCK_P(static_cast<cmark_node_type>(node->first_child->type)))) {
      node = node->first_child;
      continue;
    }
    while (node != document && !node->next) node = node->parent;
    node = node == document ? nullptr : node->next;
  }
  return found;
}

void rewrite_footnotes(Rewrites& found) {
  for (cmark_node* reference : found.references) {
    cmark_node* definition = reference->parent_footnote_def;
    std::string html = "<sup class=\"footnote-reference\"><a href=\"#";
    // The definition's spelling of the label, so that the link finds the definition's id.
    append_escaped(html, chunk(definition->as.literal));
    html += "\">" + std::to_string(found.numbers[definition]) + "</a></sup>";
    cmark_node_insert_before(reference, html_node(CMARK_NODE_HTML_INLINE, html));
    cmark_node_free(reference);
  }
  for (cmark_node* definition : found.definitions) {
    std::string open = "<div class=\"footnote-definition\" id=\"";
    append_escaped(open, chunk(definition->as.literal));
    open += "\"><sup class=\"footnote-definition-label\">" + std::to_string(found.numbers[definition]) + "</sup>";
    cmark_node_insert_before(definition, html_node(CMARK_NODE_HTML_BLOCK, open));
    while (cmark_node* child = cmark_node_first_child(definition)) cmark_node_insert_before(definition, child);
    cmark_node_insert_before(definition, html_node(CMARK_NODE_HTML_BLOCK, "</div>"));
    cmark_node_free(definition);
  }
}

// A task item's checkbox as the preview writes it, at the start of the item's first paragraph.
void rewrite_task_items(const Rewrites& found) {
  for (cmark_node* item : found.task_items) {
    const bool checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
    cmark_node_set_syntax_extension(item, nullptr);
    const std::string box = checked ? "<input type=\"checkbox\" disabled=\"\" checked=\"\" />\n"
                                    : "<input type=\"checkbox\" disabled=\"\" />\n";
    cmark_node* first = cmark_node_first_child(item);
    if (first && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
      cmark_node_prepend_child(first, html_node(CMARK_NODE_HTML_INLINE, box));
    } else {
      cmark_node_prepend_child(item, html_node(CMARK_NODE_HTML_BLOCK, box));
    }
  }
}

}  // namespace

RenderedHtml render_markdown(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  if (markdown.starts_with("\xEF\xBB\xBF")) markdown.remove_prefix(3);
  // The parser drops definitions that nothing references, so every label is referenced once
  // from a lead-in of one paragraph per label, removed again after parsing.
  const FootnoteMarks marks = footnote_marks(markdown);
  const auto& labels = marks.labels;
  std::string lead_in;
  for (std::string_view label : labels) {
    lead_in += "[^";
    lead_in += label;
    lead_in += "]\n\n";
  }
  const int lead_in_lines = static_cast<int>(labels.size()) * 2;

  CHandle<cmark_parser, cmark_parser_free> parser(cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE));
  cmark_syntax_extension* tasklist = nullptr;
  for (const char* name : kExtensions) {
    cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
    if (!extension) continue;  // registered above; never missing in a working install
    cmark_parser_attach_syntax_extension(parser.get(), extension);
    if (std::string_view(name) == "tasklist") tasklist = extension;
  }
  // Fed in two pieces, so the text is never copied.
  cmark_parser_feed(parser.get(), lead_in.data(), lead_in.size());
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  CHandle<cmark_node, cmark_node_free> document(cmark_parser_finish(parser.get()));
  if (!document) return {};

  while (cmark_node* first = cmark_node_first_child(document.get())) {
    if (first->start_line > lead_in_lines || cmark_node_get_type(first) == CMARK_NODE_FOOTNOTE_DEFINITION) break;
    cmark_node_free(first);
  }
  if (!labels.empty()) restore_definition_places(document.get());
  Rewrites found = find_rewrites(
      document.get(), tasklist,
      labels.empty() ? std::unordered_set<cmark_node*>{}
                     : blocks_with_openers(document.get(), markdown, marks.openers, lead_in_lines));
  rewrite_footnotes(found);
  rewrite_task_items(found);

  char* html = cmark_render_html(document.get(), CMARK_OPT_UNSAFE | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES,
                                 cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return {};
  const std::size_t size = std::strlen(html);
  // cmark-gfm can cut the U+FFFD that stands for a NUL short inside a footnote label. UTF-8
  // text must come out as UTF-8 (other bytes pass through as they are), so that case is
  // repaired; the check of the input is made only then.
  if (!is_valid_utf8({html, size}) && is_valid_utf8(markdown)) {
    const std::string repaired = to_utf8_lossy({html, size});
    std::free(html);
    html = static_cast<char*>(std::malloc(repaired.size() + 1));
    if (!html) return {};
    std::memcpy(html, repaired.c_str(), repaired.size() + 1);
    return RenderedHtml(html, repaired.size());
  }
  return RenderedHtml(html, size);
}

}  // namespace torvane
