/*
 * Checks edits to a finished PDF: clipping of text, nesting of outline items, and writing an
 * outline, properties and viewer preferences into the file. The first two are tested on plain
 * values. For the rest, small PDFs are built as text, passed through apply_document_edits by way
 * of edit(), and parsed again by Edited, so the assertions look at the objects a reader would
 * find. Tests of failures call apply_document_edits directly, because edit() expects success.
 */
#include "cmd/pdf/pdf_edits.h"

#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <memory>

#include "cmd/pdf/pdf_fixture.h"

namespace torvane {
namespace {

using namespace testing;

// QPDF reads from the buffer of bytes without copying it, so the string must outlive pdf and stay
// where it is. bytes is declared first and so destroyed last, and edit() returns a temporary that
// is built in place, with no move.
struct Edited {
  std::string bytes;
  std::unique_ptr<QPDF> pdf = std::make_unique<QPDF>();
  explicit Edited(std::string b) : bytes(std::move(b)) {
    pdf->setSuppressWarnings(true);
    pdf->processMemoryFile("edited", bytes.data(), bytes.size());
  }
  QPDFObjectHandle info() { return pdf->getTrailer().getKey("/Info"); }
  QPDFObjectHandle root() { return pdf->getRoot(); }
};

Edited edit(const std::string& input, const PdfEdits& edits) {
  auto out = apply_document_edits(input, edits);
  EXPECT_TRUE(out) << out.error().message;
  // After a failure the unedited input is opened instead, so the test goes on to show which
  // expectations don't hold rather than crashing on an empty result.
  return Edited(out.value_or(input));
}

// page counts from 0, and y_mm is the distance from the top of the page.
OutlineItem item(std::uint8_t level, std::string title, std::uint64_t page = 0, double y_mm = 0) {
  return OutlineItem{level, std::move(title), page, y_mm};
}

TEST(ClipText500, TrimsAndCutsOnCharacters) {
  // The ideographic space U+3000 is trimmed like an ASCII one.
  EXPECT_EQ(clip_text_500("  Ada \u3000"), "Ada");
  EXPECT_EQ(clip_text_500(std::string(600, 'x')), std::string(500, 'x'));
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "\xc3\xa9";
  // The limit counts characters, not bytes: 501 letters of two bytes each are 1002 bytes, and 500
  // whole letters, 1000 bytes, remain.
  EXPECT_EQ(clip_text_500(wide), wide.substr(0, 1000));
}

TEST(OutlineTree, LevelsNestOnOneStack) {
  const std::vector<float> heights{842, 842};
  auto tree = build_outline_tree({item(1, "A"), item(2, "B"), item(2, "C"), item(1, "D"), item(3, "E")}, heights);
  ASSERT_EQ(tree.nodes.size(), 5u);
  // Nodes keep the order of the list and refer to each other by index: A is 0 and D is 3. E has
  // level 3 with no level 2 before it, so it hangs directly under D.
  EXPECT_EQ(tree.top, (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(count_outline_descendants(tree.nodes, 0), 2u);
  EXPECT_EQ(count_outline_descendants(tree.nodes, 3), 1u);
  EXPECT_EQ(tree.nodes[4].parent, std::optional<std::size_t>(3));

  // Level 0 is 1, 9 is 6; a list may start deep; skipped items leave no node.
  auto clamped = build_outline_tree({item(3, "deep"), item(0, "zero"), item(9, "nine"), item(1, "  ", 0),
                                     item(1, "past the end", 2), item(1, "last page", 1)},
                                    heights);
  ASSERT_EQ(clamped.nodes.size(), 4u);
  // "deep" has nothing above it and becomes a top node, and "zero" at level 1 closes it. "nine"
  // goes under "zero". The blank title and page 2 of a two-page list are skipped, so "last page"
  // is node 3.
  EXPECT_EQ(clamped.top, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(clamped.nodes[1].level, 1u);
  EXPECT_EQ(clamped.nodes[2].level, 6u);
  EXPECT_EQ(clamped.nodes[3].page, 1u);

  // Only the first 2000 items are looked at, skipped ones included.
  std::vector<OutlineItem> many(2500, item(1, "x"));
  many[0].title = " ";
  // 2000 items are read and the blank first one is dropped, which leaves 1999; the limit doesn't
  // reach further to make up for it.
  EXPECT_EQ(build_outline_tree(many, heights).nodes.size(), 1999u);

  // y from the top of the page, never below 0; NaN and negatives count as 0.
  auto ys = build_outline_tree({item(1, "top", 0, 0), item(1, "10mm", 0, 25.4), item(1, "below", 0, 1000),
                                item(1, "negative", 0, -5), item(1, "nan", 0, std::nan(""))},
                               {800});
  EXPECT_EQ(ys.nodes[0].y, 800.0f);
  // 25.4 mm is one inch or 72 points, so 800 - 72 = 728. The next item, at 1000 mm, would come out
  // far below zero and is held at 0.
  EXPECT_EQ(ys.nodes[1].y, 728.0f);
  EXPECT_EQ(ys.nodes[2].y, 0.0f);
  EXPECT_EQ(ys.nodes[3].y, 800.0f);
  EXPECT_EQ(ys.nodes[4].y, 800.0f);
}

TEST(ApplyDocumentEdits, OutlineObjectsAndPageHeights) {
  // Page 1 inherits its box, page 2 has [0 792 612 0], page 3 a five-number box under a parent
  // with none, so it falls back to 842.
  const std::string input = tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                      {2, "<< /Type /Pages /Kids [3 0 R 4 0 R 6 0 R] /Count 3 /MediaBox [0 0 595 700] >>"},
                                      {3, "<< /Type /Page /Parent 2 0 R >>"},
                                      {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 792 612 0] >>"},
                                      {5, "<< /Type /Pages /Kids [6 0 R] /Count 1 >>"},
                                      {6, "<< /Type /Page /Parent 5 0 R /MediaBox [0 0 1 2 3] >>"}});
  auto out = edit(input, PdfEdits{{item(1, "A", 0), item(2, "B", 1), item(2, "C", 2), item(1, "D", 0), item(3, "E", 0)}, {}});
  auto outlines = out.root().getKey("/Outlines");
  EXPECT_EQ(out.root().getKey("/PageMode").getName(), "/UseOutlines");
  EXPECT_EQ(outlines.getKey("/Type").getName(), "/Outlines");
  // The root counts all five items, nested ones included, while a counts only the two below it. A
  // leaf such as b has no /Count.
  EXPECT_EQ(outlines.getKey("/Count").getIntValue(), 5);
  auto a = outlines.getKey("/First");
  auto d = outlines.getKey("/Last");
  EXPECT_EQ(a.getKey("/Title").getStringValue(), "A");
  EXPECT_EQ(a.getKey("/Count").getIntValue(), 2);
  EXPECT_EQ(a.getKey("/Next").getObjGen(), d.getObjGen());
  EXPECT_EQ(d.getKey("/Prev").getObjGen(), a.getObjGen());
  EXPECT_FALSE(a.hasKey("/Prev"));
  EXPECT_EQ(d.getKey("/Count").getIntValue(), 1);
  auto b = a.getKey("/First");
  auto c = a.getKey("/Last");
  EXPECT_EQ(b.getKey("/Parent").getObjGen(), a.getObjGen());
  EXPECT_FALSE(b.hasKey("/Count"));
  auto pages = QPDFPageDocumentHelper(*out.pdf).getAllPages();
  struct {
    QPDFObjectHandle node;
    std::size_t page;
    // With y_mm at 0 each destination is the page's full height: 700 inherited, 792 from a box
    // with its corners swapped, 842 as the fallback.
    double y;
  } dests[] = {{a, 0, 700}, {b, 1, 792}, {c, 2, 842}};
  for (auto& dest : dests) {
    auto array = dest.node.getKey("/Dest").getArrayAsVector();
    ASSERT_EQ(array.size(), 5u);
    EXPECT_EQ(array[0].getObjGen(), pages[dest.page].getObjectHandle().getObjGen());
    EXPECT_EQ(array[1].getName(), "/XYZ");
    // Element 3 is the top coordinate. The null zoom after it tells a viewer to keep its current
    // one.
    EXPECT_EQ(array[3].getNumericValue(), dest.y);
    EXPECT_TRUE(array[4].isNull());
  }

  // An outline whose every item is skipped writes nothing, yet the document is saved.
  auto none = edit(one_page_pdf(), PdfEdits{{item(1, " "), item(1, "x", 7)}, {}});
  EXPECT_FALSE(none.root().hasKey("/Outlines"));
  EXPECT_FALSE(none.root().hasKey("/PageMode"));
}

TEST(ApplyDocumentEdits, PropertiesAndViewerPreferences) {
  const std::string with_info = tiny_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R /ViewerPreferences << /HideToolbar true >> >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"},
       {4, "<< /Author (Old) /Creator (Someone) /Producer (P) >>"}},
      "/Info 4 0 R");
  auto out = edit(with_info, PdfEdits{{}, Properties{"  R\xc3\xa9sum\xc3\xa9 ", " ", "Subject", ""}});
  auto info = out.info();
  // Text beyond ASCII is stored as UTF-16 with a byte order mark: 2 bytes and six letters of 2
  // make 14. The length is given because the literal holds zero bytes.
  EXPECT_EQ(info.getKey("/Title").getStringValue(), std::string("\xfe\xff\x00R\x00\xe9\x00s\x00u\x00m\x00\xe9", 14));
  // A blank field means leave alone, not clear: the old author stays and no empty /Keywords
  // appears. /Creator is replaced whenever properties are written.
  EXPECT_EQ(info.getKey("/Author").getStringValue(), "Old");
  EXPECT_EQ(info.getKey("/Subject").getStringValue(), "Subject");
  EXPECT_FALSE(info.hasKey("/Keywords"));
  EXPECT_EQ(info.getKey("/Creator").getStringValue(), "Torvane");
  EXPECT_EQ(info.getKey("/Producer").getStringValue(), "P");
  auto preferences = out.root().getKey("/ViewerPreferences");
  EXPECT_TRUE(preferences.getKey("/HideToolbar").getBoolValue());
  EXPECT_TRUE(preferences.getKey("/DisplayDocTitle").getBoolValue());

  // An inline /Info is replaced by a new object with only what is written now; preferences
  // given by reference become an inline dictionary; a blank title leaves them alone.
  const std::string inline_info = tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R /ViewerPreferences 5 0 R >>"},
                                            {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                            {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"},
                                            {5, "<< /HideMenubar true >>"}},
                                           "/Info << /Producer (P) >>");
  auto replaced = edit(inline_info, PdfEdits{{}, Properties{"T", "", "", ""}});
  EXPECT_TRUE(replaced.info().isIndirect());
  EXPECT_EQ(replaced.info().getKeys(), (std::set<std::string>{"/Title", "/Creator"}));
  EXPECT_FALSE(replaced.root().getKey("/ViewerPreferences").isIndirect());
  EXPECT_EQ(replaced.root().getKey("/ViewerPreferences").getKeys(), (std::set<std::string>{"/DisplayDocTitle"}));
  // Starts again from the same input, so the reference still being there comes from the blank
  // title alone.
  auto untitled = edit(inline_info, PdfEdits{{}, Properties{"", "Ada", "", ""}});
  EXPECT_TRUE(untitled.root().getKey("/ViewerPreferences").isIndirect());

  // An /Info that is also the page: the page keeps its entries, the document gets an information
  // dictionary of its own.
  const std::string page_as_info = tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                             {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                             {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"}},
                                            "/Info 3 0 R");
  auto own = edit(page_as_info, PdfEdits{{}, Properties{"T", "", "", ""}});
  auto page = QPDFPageDocumentHelper(*own.pdf).getAllPages().at(0).getObjectHandle();
  EXPECT_TRUE(own.info().isIndirect());
  EXPECT_NE(own.info().getObjGen(), page.getObjGen());
  EXPECT_EQ(own.info().getKey("/Title").getStringValue(), "T");
  EXPECT_FALSE(page.hasKey("/Title"));
  EXPECT_FALSE(page.hasKey("/Creator"));

  // All four blank: properties are not written at all.
  auto blank = edit(with_info, PdfEdits{{item(1, "A")}, Properties{" ", "", "", ""}});
  EXPECT_EQ(blank.info().getKey("/Creator").getStringValue(), "Someone");
  EXPECT_TRUE(PdfEdits({{}, Properties{" ", "\t", "", ""}}).empty());
}

TEST(ApplyDocumentEdits, Failures) {
  auto not_pdf = apply_document_edits("plain text", PdfEdits{{item(1, "A")}, {}});
  ASSERT_FALSE(not_pdf);
  // Only the prefix is fixed; the words after it come from the parser.
  EXPECT_TRUE(not_pdf.error().message.starts_with("Load PDF: ")) << not_pdf.error().message;
  // An /Info referring to an array, a stream or nothing is refused rather than written over.
  for (const char* info : {"4 0 R", "5 0 R", "9 0 R"}) {
    const std::string bad_info = tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                           {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                           {3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>"},
                                           {4, "[1 2]"},
                                           {5, stream_object("BT ET")}},
                                          std::string("/Info ") + info);
    auto properties = apply_document_edits(bad_info, PdfEdits{{}, Properties{"T", "", "", ""}});
    ASSERT_FALSE(properties) << info;
    EXPECT_EQ(properties.error().message, "PDF properties: the document information object is not a dictionary") << info;
  }
}

}  // namespace
}  // namespace torvane
