#include "lib/markdown/render.h"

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
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/markdown/preview_tree.h"
#include "util/unicode.h"

static_assert(CMARK_GFM_VERSION == ((0 << 24) | (29 << 16) | (0 << 8) | 6),
              "the footnote fix-up reads cmark-gfm 0.29.0.gfm.6's node layout; check it before upgrading");

namespace torvane {
namespace {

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
    node = next_in_tree(node, document,
                        node->first_child && (search || CMARK_NODE_TYPE_BLOCK_P(static_cast<cmark_node_type>(node->first_child->type))));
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
  PreviewTree tree = parse_preview_markdown(markdown);
  if (!tree.document) return {};
  const std::string_view input = markdown;
  markdown = tree.text;
  const auto& marks = tree.marks;
  Rewrites found = find_rewrites(
      tree.document.get(), tree.tasklist,
      marks.labels.empty() ? std::unordered_set<cmark_node*>{}
                           : blocks_with_openers(tree.document.get(), markdown, marks.openers, tree.lead_in_lines));
  rewrite_footnotes(found);
  rewrite_task_items(found);

  char* html = cmark_render_html(tree.document.get(), CMARK_OPT_UNSAFE | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES,
                                 cmark_parser_get_syntax_extensions(tree.parser.get()));
  if (!html) return {};
  const std::size_t size = std::strlen(html);
  // cmark-gfm can cut the U+FFFD that stands for a NUL short inside a footnote label. UTF-8
  // text must come out as UTF-8 (other bytes pass through as they are), so that case is
  // repaired; the check of the input as given (an opener budget may have had the parser read
  // other bytes) is made only then.
  if (!is_valid_utf8({html, size}) && is_valid_utf8(input)) {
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
