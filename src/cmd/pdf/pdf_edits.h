// The edits phase of the post-processor: document properties in the information dictionary
// and a bookmark tree built from a flat list of levelled items, then the whole document saved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pdf/pdf_records.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::size_t kOutlineItemLimit = 2000;

struct PdfEdits {
  std::vector<OutlineItem> outline;
  std::optional<Properties> properties;

  // No outline items and no property that is non-blank.
  bool empty() const;
};

// Trimmed of White_Space and cut after its 500th character.
std::string clip_text_500(std::string_view text);

struct OutlineNode {
  std::optional<std::size_t> parent;
  std::string title;
  std::size_t page = 0;
  float y = 0;
  std::vector<std::size_t> children;
  unsigned level = 1;
};

// The accepted items in acceptance order, and the top-level ones among them. `page_heights`
// holds each page's height in points; items on a missing page or with a blank title are
// skipped; only the first kOutlineItemLimit items are looked at.
struct OutlineTree {
  std::vector<OutlineNode> nodes;
  std::vector<std::size_t> top;
};
OutlineTree build_outline_tree(const std::vector<OutlineItem>& items, const std::vector<float>& page_heights);

// All descendants of a node.
std::size_t count_outline_descendants(const std::vector<OutlineNode>& nodes, std::size_t index);

// Errors: "Load PDF: {e}", "The PDF is already encrypted.", "PDF properties: {e}",
// "PDF bookmarks: {e}", "Save PDF: {e}".
Result<std::string> apply_document_edits(std::string_view pdf, const PdfEdits& edits);

}  // namespace torvane
