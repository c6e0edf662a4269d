// PDF text search over fixtures written by hand and repaired by qpdf, checked against poppler's
// own pdftotext.
#include "cmd/files/pdf_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/files/files_fixture.h"
#include "support/command_output.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// A PDF whose pages show the given lines (Latin-1 bytes in WinAnsi), with no cross-reference
// table: qpdf rebuilds one.
std::string handwritten_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string ops;
    if (!pages[i].empty()) {
      ops = "BT /F1 12 Tf 72 720 Td ";
      for (const auto& line : pages[i]) ops += "(" + line + ") Tj 0 -14 Td ";
      ops += "ET";
    }
    objects.push_back("<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  return out + "trailer\n<< /Root 1 0 R /Size " + std::to_string(objects.size() + 1) + " >>\n%%EOF\n";
}

class PdfText : public FilesFixture {
 protected:
  PdfText() {
    write_file(docs() / "raw.pdf", handwritten_pdf({{"caf\xE9 au lait", "second line"}, {}, {"third page caf\xE9"}}));
    (void)command_output("qpdf '" + (docs() / "raw.pdf").string() + "' '" + pdf().string() + "' 2>/dev/null");
  }
  fs::path pdf() const { return docs() / "fixed.pdf"; }
  std::string search(const fs::path& path, const std::string& query, bool regex = false) {
    json::Value args = {{"path", path.string()}, {"opts", {query, true, false, regex}}};
    return fixture_.call("search_pdf_text", Body(args));
  }
};

TEST_F(PdfText, PagesAgreeWithPdftotextRawWithoutTheirFormFeeds) {
  ASSERT_TRUE(fs::exists(pdf()));
  auto pages = pdf_page_texts(read_file(pdf()));
  ASSERT_TRUE(pages) << pages.error().message;
  ASSERT_EQ(pages->size(), 3u);
  std::string joined;
  for (const auto& page : *pages) joined += page + "\f";
  EXPECT_EQ(joined, command_output("pdftotext -raw -enc UTF-8 '" + pdf().string() + "' -").value_or("<pdftotext failed>"));
  EXPECT_EQ((*pages)[1], "");
}

TEST_F(PdfText, MatchesCarryLinesOverAllPagesAndByteOffsets) {
  EXPECT_EQ(search(pdf(), "\xC3\xA9"),
            "ok: [{\"line\":0,\"col\":3,\"line_text\":\"caf\xC3\xA9 au lait\",\"match_start\":3,\"match_end\":5},"
            "{\"line\":2,\"col\":14,\"line_text\":\"third page caf\xC3\xA9\",\"match_start\":14,\"match_end\":16}]");
  EXPECT_EQ(search(pdf(), "^|e$", true),
            "ok: [{\"line\":0,\"col\":0,\"line_text\":\"caf\xC3\xA9 au lait\",\"match_start\":0,\"match_end\":0},"
            "{\"line\":1,\"col\":0,\"line_text\":\"second line\",\"match_start\":0,\"match_end\":0},"
            "{\"line\":1,\"col\":10,\"line_text\":\"second line\",\"match_start\":10,\"match_end\":11},"
            "{\"line\":2,\"col\":0,\"line_text\":\"third page caf\xC3\xA9\",\"match_start\":0,\"match_end\":0}]");
  EXPECT_EQ(search(pdf(), ""), "ok: []");
  EXPECT_EQ(search(pdf(), "(", true), "error: regex parse error:\n    (\n    ^\nerror: unclosed group");
}

TEST_F(PdfText, FilesThatDoNotOpenGiveTheirReason) {
  (void)command_output("qpdf --encrypt u o 256 -- '" + pdf().string() + "' '" + (docs() / "locked.pdf").string() + "'");
  ASSERT_TRUE(fs::exists(docs() / "locked.pdf"));
  write_file(docs() / "text.pdf", "just text\n");
  std::string truncated = read_file(pdf()).substr(0, 300);
  write_file(docs() / "cut.pdf", truncated);
  EXPECT_EQ(search(docs() / "locked.pdf", "a"), "error: The PDF is password-protected");
  EXPECT_EQ(search(docs() / "text.pdf", "a"), "error: Couldn't read xref table");
  EXPECT_EQ(search(docs() / "cut.pdf", "a"), "error: Couldn't read xref table");
  EXPECT_EQ(search(docs() / "missing.pdf", "a"), "error: No such file or directory (os error 2)");
  // An empty query still reads nothing, and a bad pattern is reported only for a file that loads.
  EXPECT_EQ(search(docs() / "missing.pdf", ""), "ok: []");
  EXPECT_EQ(search(docs() / "text.pdf", "(", true), "error: Couldn't read xref table");
}

TEST_F(PdfText, NestedQuantifiersOnALongLineKeepTheOtherMatches) {
  const std::string line = std::string(40, 'a') + "b";
  write_file(docs() / "nested-raw.pdf", handwritten_pdf({{line}, {"the end a"}}));
  (void)command_output("qpdf '" + (docs() / "nested-raw.pdf").string() + "' '" + (docs() / "nested.pdf").string() +
                       "' 2>/dev/null");
  for (const std::string pattern : {"(a+)+$", "(a|aa)+$"}) {
    EXPECT_EQ(search(docs() / "nested.pdf", pattern, true),
              "ok: [{\"line\":1,\"col\":8,\"line_text\":\"the end a\",\"match_start\":8,\"match_end\":9}]")
        << pattern;
  }
}

TEST_F(PdfText, FilesPastTheSizeLimitAreRefusedBeforeTheyAreRead) {
  // Sparse: a read of it would take half a gigabyte of memory and seconds.
  const fs::path over = docs() / "over.pdf";
  write_file(over, "%PDF-1.7\n");
  ASSERT_EQ(::truncate(over.c_str(), 536870913), 0);
  EXPECT_EQ(search(over, "a"), "error: PDF is too large to open (512 MB; limit 512 MB)");
}

TEST_F(PdfText, APatternMatchingTheEmptyTextStopsAtTheCap) {
  // 420 pages of 40 lines "ab": three matches a line (at 0, 1 and 2), 50,400 in all.
  std::vector<std::string> lines(40, "ab");
  std::vector<std::vector<std::string>> pages(420, lines);
  write_file(docs() / "many-raw.pdf", handwritten_pdf(pages));
  (void)command_output("qpdf '" + (docs() / "many-raw.pdf").string() + "' '" + (docs() / "many.pdf").string() + "' 2>/dev/null");
  auto found = search_pdf_text(fixture_.app.access.gate, fixture_.shell, (docs() / "many.pdf").string(), SearchOptions{"x*", true, false, true});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->matches.size(), kPdfMatchCap);
  EXPECT_EQ(found->matches[1].match_start, 1u);
  EXPECT_EQ(found->matches[2].match_start, 2u);
  EXPECT_EQ(found->matches.back().line, 16'666u);
}

}  // namespace
}  // namespace torvane::testing
