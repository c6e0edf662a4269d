#include "cmd/pdf/pdf_edits.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_entry.h"
#include "cmd/pdf/pdf_signing.h"
#include "util/unicode.h"

namespace torvane {
namespace {

constexpr float kDefaultPageHeight = 842;
constexpr int kMediaBoxSearchDepth = 32;

bool properties_blank(const Properties& p) {
  return trim(p.title).empty() && trim(p.author).empty() && trim(p.subject).empty() && trim(p.keywords).empty();
}

// The page's /MediaBox height, looked for along /Parent.
float page_height(QPDFObjectHandle node) {
  for (int visited = 0; visited < kMediaBoxSearchDepth; ++visited) {
    if (!node.isDictionary()) return kDefaultPageHeight;
    auto box = node.getKey("/MediaBox");
    if (box.isArray()) {
      std::vector<float> numbers;
      for (auto& item : box.getArrayAsVector()) {
        if (item.isInteger()) numbers.push_back(static_cast<float>(item.getIntValue()));
        else if (item.isReal()) numbers.push_back(static_cast<float>(item.getNumericValue()));
      }
      if (numbers.size() == 4) return std::fabs(numbers[3] - numbers[1]);
    }
    auto parent = node.getKey("/Parent");
    if (!parent.isIndirect()) return kDefaultPageHeight;
    node = parent;
  }
  return kDefaultPageHeight;
}

// Shortest fixed notation that reads back as the same float: PDF numbers have no exponent.
QPDFObjectHandle pdf_real(float value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  return QPDFObjectHandle::newReal(std::string(text, end));
}

// Throws qpdf's exceptions; refuses an information entry that refers to anything but a dictionary.
Result<void> set_properties(QPDF& pdf, const Properties& properties) {
  // Only an information dictionary given by reference is kept: anything written in the trailer
  // itself is replaced by a new object holding the entries written now.
  auto entries = TV_TRY(open_pdf_entries(pdf, {{pdf.getTrailer(), "/Info", PdfValueKind::Dictionary,
                                                "the document information object is not a dictionary",
                                                /*missing_is_absent=*/false, /*own_value_indirect=*/true}}));
  const PdfEntry& info_entry = entries[0];
  auto info = info_entry.by_reference() ? info_entry.value().shallowCopy() : QPDFObjectHandle::newDictionary();
  const std::pair<const char*, const std::string*> texts[] = {{"/Title", &properties.title},
                                                               {"/Author", &properties.author},
                                                               {"/Subject", &properties.subject},
                                                               {"/Keywords", &properties.keywords}};
  for (const auto& [key, text] : texts) {
    const std::string clipped = clip_text_500(*text);
    if (!clipped.empty()) info.replaceKey(key, pdf_text_string(clipped));
  }
  info.replaceKey("/Creator", pdf_text_string("Torvane"));
  info_entry.store(pdf, info);
  if (!trim(properties.title).empty()) {
    auto root = pdf.getRoot();
    auto entry = root.getKey("/ViewerPreferences");
    auto preferences = entry.isDictionary() && !entry.isIndirect() ? entry.shallowCopy() : QPDFObjectHandle::newDictionary();
    preferences.replaceKey("/DisplayDocTitle", QPDFObjectHandle::newBool(true));
    root.replaceKey("/ViewerPreferences", preferences);
  }
  return {};
}

void write_outline(QPDF& pdf, const OutlineTree& tree, const std::vector<QPDFObjectHandle>& pages) {
  if (tree.nodes.empty()) return;
  auto outline_root = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  std::vector<QPDFObjectHandle> objects;
  objects.reserve(tree.nodes.size());
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    objects.push_back(pdf.makeIndirectObject(QPDFObjectHandle::newDictionary()));
  }
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const OutlineNode& node = tree.nodes[i];
    const auto& siblings = node.parent ? tree.nodes[*node.parent].children : tree.top;
    const auto place = static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), i) - siblings.begin());
    auto item = objects[i];
    item.replaceKey("/Title", pdf_text_string(node.title));
    item.replaceKey("/Parent", node.parent ? objects[*node.parent] : outline_root);
    item.replaceKey("/Dest", QPDFObjectHandle::newArray(std::vector{
                                 pages[node.page], QPDFObjectHandle::newName("/XYZ"), QPDFObjectHandle::newInteger(0),
                                 pdf_real(node.y), QPDFObjectHandle::newNull()}));
    if (place > 0) item.replaceKey("/Prev", objects[siblings[place - 1]]);
    if (place + 1 < siblings.size()) item.replaceKey("/Next", objects[siblings[place + 1]]);
    if (!node.children.empty()) {
      item.replaceKey("/First", objects[node.children.front()]);
      item.replaceKey("/Last", objects[node.children.back()]);
      item.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(count_outline_descendants(tree.nodes, i))));
    }
  }
  outline_root.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
  outline_root.replaceKey("/First", objects[tree.top.front()]);
  outline_root.replaceKey("/Last", objects[tree.top.back()]);
  outline_root.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(tree.nodes.size())));
  auto root = pdf.getRoot();
  root.replaceKey("/Outlines", outline_root);
  root.replaceKey("/PageMode", QPDFObjectHandle::newName("/UseOutlines"));
}

}  // namespace

bool PdfEdits::empty() const { return outline.empty() && (!properties || properties_blank(*properties)); }

std::string clip_text_500(std::string_view text) {
  std::string_view trimmed = trim(text);
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < trimmed.size() && count < 500; ++count) next_scalar(trimmed, pos);
  return std::string(trimmed.substr(0, pos));
}

std::size_t count_outline_descendants(const std::vector<OutlineNode>& nodes, std::size_t index) {
  std::size_t count = 0;
  for (std::size_t child : nodes[index].children) count += 1 + count_outline_descendants(nodes, child);
  return count;
}

OutlineTree build_outline_tree(const std::vector<OutlineItem>& items, const std::vector<float>& page_heights) {
  OutlineTree tree;
  std::vector<std::size_t> stack;
  const std::size_t looked_at = std::min(items.size(), kOutlineItemLimit);
  for (std::size_t i = 0; i < looked_at; ++i) {
    const OutlineItem& item = items[i];
    std::string title = clip_text_500(item.title);
    if (item.page >= page_heights.size() || title.empty()) continue;
    const unsigned level = item.level == 0 ? 1u : std::min<unsigned>(item.level, 6);
    const double y_mm = std::isnan(item.y_mm) ? 0.0 : std::max(0.0, item.y_mm);
    const double y = std::max(0.0, static_cast<double>(page_heights[item.page]) - y_mm * 72.0 / 25.4);
    while (!stack.empty() && tree.nodes[stack.back()].level >= level) stack.pop_back();
    OutlineNode node{stack.empty() ? std::nullopt : std::optional(stack.back()), std::move(title),
                     static_cast<std::size_t>(item.page), static_cast<float>(y), {}, level};
    const std::size_t index = tree.nodes.size();
    (node.parent ? tree.nodes[*node.parent].children : tree.top).push_back(index);
    tree.nodes.push_back(std::move(node));
    stack.push_back(index);
  }
  return tree;
}

Result<std::string> apply_document_edits(std::string_view bytes, const PdfEdits& edits) {
  QPDF pdf;
  try {
    load_pdf_document(pdf, bytes, "edits");
  } catch (const std::exception& error) {
    if (is_password_error(error)) return fail("The PDF is already encrypted.");
    return fail("Load PDF: " + pdf_error_text(error));
  }
  try {
    if (is_encrypted(pdf)) return fail("The PDF is already encrypted.");
  } catch (const std::exception& error) {
    return fail("Load PDF: " + pdf_error_text(error));
  }
  if (edits.properties && !properties_blank(*edits.properties)) {
    try {
      auto set = set_properties(pdf, *edits.properties);
      if (!set) return fail("PDF properties: " + set.error().message);
    } catch (const std::exception& error) {
      return fail("PDF properties: " + pdf_error_text(error));
    }
  }
  if (!edits.outline.empty()) {
    try {
      std::vector<QPDFObjectHandle> pages;
      std::vector<float> heights;
      auto all_pages = pdf_pages(pdf);
      if (!all_pages) return fail("PDF bookmarks: " + all_pages.error().message);
      for (auto& page : *all_pages) {
        pages.push_back(page);
        heights.push_back(page_height(page));
      }
      write_outline(pdf, build_outline_tree(edits.outline, heights), pages);
    } catch (const std::exception& error) {
      return fail("PDF bookmarks: " + pdf_error_text(error));
    }
  }
  try {
    return save_pdf_document(pdf);
  } catch (const std::exception& error) {
    return fail("Save PDF: " + pdf_error_text(error));
  }
}

}  // namespace torvane
