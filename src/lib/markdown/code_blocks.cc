/*
 * Collects the fenced code blocks of a Markdown text by walking its cmark tree. Both public
 * readers share one walk and differ in the parser; the preview's also takes its lead-in lines off
 * every line number and sorts the result.
 */
#include "lib/markdown/code_blocks.h"

#include <algorithm>

#include "lib/markdown/preview_tree.h"

namespace torvane {
namespace {

// The first node after `node` in document order that is not inside it.
cmark_node* next_outside(cmark_node* node) {
  // Climbs until some ancestor has a next sibling: for the last block of a list, that is the node
  // after the list.
  for (; node; node = cmark_node_parent(node)) {
    if (cmark_node* next = cmark_node_next(node)) return next;
  }
  return nullptr;
}

// Indented blocks never count.
std::vector<FencedCodeBlock> fenced_code_blocks(cmark_node* document, int lead_in_lines) {
  std::vector<FencedCodeBlock> blocks;
  if (!document) return blocks;
  CHandle<cmark_iter, cmark_iter_free> iter(cmark_iter_new(document));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_CODE_BLOCK) continue;
    FencedCodeBlock block;
    int fence_offset = 0;
    if (!cmark_node_get_fenced(node, &block.fence_length, &fence_offset, &block.fence_char)) continue;
    block.start_line = cmark_node_get_start_line(node) - lead_in_lines;
    block.start_column = cmark_node_get_start_column(node);
    block.end_line = cmark_node_get_end_line(node) - lead_in_lines;
    if (cmark_node* following = next_outside(node)) block.following_line = cmark_node_get_start_line(following) - lead_in_lines;
    const char* info = cmark_node_get_fence_info(node);
    const char* literal = cmark_node_get_literal(node);
    // Copied into strings, so the blocks outlive the tree.
    block.info = info ? info : "";
    block.literal = literal ? literal : "";
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace

std::vector<FencedCodeBlock> preview_fenced_code_blocks(std::string_view markdown) {
  PreviewTree tree = parse_preview_markdown(markdown);
  std::vector<FencedCodeBlock> blocks = fenced_code_blocks(tree.document.get(), tree.lead_in_lines);
  // The walk yields document order, which can differ from line order; the column decides between
  // blocks starting on one line.
  std::stable_sort(blocks.begin(), blocks.end(), [](const FencedCodeBlock& a, const FencedCodeBlock& b) {
    return a.start_line != b.start_line ? a.start_line < b.start_line : a.start_column < b.start_column;
  });
  return blocks;
}

std::vector<FencedCodeBlock> commonmark_fenced_code_blocks(std::string_view markdown) {
  // The temporary tree lives until the full expression ends, after the walk.
  return fenced_code_blocks(parse_commonmark(markdown).get(), 0);
}

}  // namespace torvane
