// PDF text search over fixtures written by hand and repaired by qpdf, checked against poppler's
// own pdftotext.
#include "cmd/files/pdf_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/files/files_fixture.h"
#include "lib/access/checked_path_fixture.h"
#include "support/command_output.h"
#include "util/json.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// A PDF of the given objects (numbered from 1) with its cross-reference table.
std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte position of "N 0 obj"; the first is
    // 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The count is one more than the objects because entry 0, the head of the free list, comes
  // first.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    // Table entries have a fixed width of 20 bytes, line end included: offset 9 gives "0000000009
    // 00000 n " and a newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  // The trailer names object 1 as the root, so callers must put the catalog first. startxref gives
  // the byte position of the table, from which a reader starts.
  return out + "trailer\n<< /Root 1 0 R /Size " + std::to_string(objects.size() + 1) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

std::string stream_object(const std::string& data) {
  // Length counts the data alone, not the newline before endstream.
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A PDF whose pages show the given lines (Latin-1 bytes in WinAnsi) in Helvetica of `size`.
std::string handwritten_pdf(const std::vector<std::vector<std::string>>& pages, const std::string& size = "12") {
  // Object numbers follow from the order of this vector: 1 catalog, 2 page tree, 3 font, then page
  // i at 4 + 2i and its content at 5 + 2i. The page tree stays blank until the page numbers are
  // known; three pages give the kids 4, 6 and 8.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string ops;
    // A page without lines still gets its stream object, an empty one, or the numbers of the later
    // pages would shift.
    if (!pages[i].empty()) {
      ops = "BT /F1 " + size + " Tf 72 720 Td ";
      // Each line goes 14 units lower, so 40 lines end at 720 - 39 * 14 = 174, still on the page.
      // The text is not escaped: lines must not contain backslashes or unbalanced parentheses.
      for (const auto& line : pages[i]) ops += "(" + line + ") Tj 0 -14 Td ";
      ops += "ET";
    }
    objects.push_back(stream_object(ops));
  }
  return pdf_of_objects(objects);
}

// `count` pages that all show the one content stream `ops`.
std::string same_pages_pdf(std::size_t count, const std::string& ops) {
  // Here the shared stream is object 4 and the pages start at 5; sharing it keeps a file of very
  // many pages small.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", stream_object(ops)};
  std::string kids;
  for (std::size_t i = 0; i < count; ++i) {
    kids += std::to_string(5 + i) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>");
  }
  // The MediaBox stands on the page tree, from which the pages inherit it.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " /MediaBox [0 0 612 792] >>";
  return pdf_of_objects(objects);
}

// Gives each test a three-page PDF with an empty page in the middle. The handwritten raw.pdf is
// passed through qpdf, and the tests work on its output, fixed.pdf.
class PdfText : public FilesFixture {
 protected:
  PdfText() {
    write_file(docs() / "raw.pdf", handwritten_pdf({{"caf\xE9 au lait", "second line"}, {}, {"third page caf\xE9"}}));
    (void)command_output("qpdf '" + (docs() / "raw.pdf").string() + "' '" + pdf().string() + "' 2>/dev/null");
  }
  fs::path pdf() const { return docs() / "fixed.pdf"; }
  // Runs the whole command and returns its reply as text. The options are positional, with the
  // query first and the regex flag last, as in SearchOptions.
  std::string search(const fs::path& path, const std::string& query, bool regex = false) {
    json::Value args = {{"path", path.string()}, {"opts", {query, true, false, regex}}};
    return fixture_.call("search_pdf_text", Body(args));
  }
};

TEST_F(PdfText, PagesAgreeWithPdftotextRawWithoutTheirFormFeeds) {
  // The constructor ignores whether qpdf worked, so a failure there shows up here.
  ASSERT_TRUE(fs::exists(pdf()));
  auto pages = pdf_page_texts(read_file(pdf()));
  ASSERT_TRUE(pages) << pages.error().message;
  ASSERT_EQ(pages->size(), 3u);
  std::string joined;
  // pdftotext ends every page with a form feed, even an empty one, while our pages carry none;
  // adding them back makes the two comparable.
  for (const auto& page : *pages) joined += page + "\f";
  EXPECT_EQ(joined, command_output("pdftotext -raw -enc UTF-8 '" + pdf().string() + "' -").value_or("<pdftotext failed>"));
  EXPECT_EQ((*pages)[1], "");
}

TEST_F(PdfText, MatchesCarryLinesOverAllPagesAndByteOffsets) {
  // Lines are counted on across pages: the first page has 0 and 1, the empty one adds none, so the
  // third starts at 2. Columns are bytes, and "é" takes two, hence 3 to 5.
  EXPECT_EQ(search(pdf(), "\xC3\xA9"),
            "ok: [{\"line\":0,\"col\":3,\"line_text\":\"caf\xC3\xA9 au lait\",\"match_start\":3,\"match_end\":5},"
            "{\"line\":2,\"col\":14,\"line_text\":\"third page caf\xC3\xA9\",\"match_start\":14,\"match_end\":16}]");
  // Only "second line" ends in a plain "e"; the "é" that ends the third page must not count as
  // one.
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
  // The start of the file keeps its header but loses the end, where startxref stands.
  std::string truncated = read_file(pdf()).substr(0, 300);
  write_file(docs() / "cut.pdf", truncated);
  // The file was encrypted with a user password that is not empty, so it cannot be opened without
  // one.
  EXPECT_EQ(search(docs() / "locked.pdf", "a"), "error: The PDF is password-protected");
  EXPECT_EQ(search(docs() / "text.pdf", "a"), "error: Couldn't read xref table");
  EXPECT_EQ(search(docs() / "cut.pdf", "a"), "error: Couldn't read xref table");
  EXPECT_EQ(search(docs() / "missing.pdf", "a"), "error: No such file or directory (os error 2)");
  // An empty query still reads nothing, and a bad pattern is reported only for a file that loads.
  EXPECT_EQ(search(docs() / "missing.pdf", ""), "ok: []");
  EXPECT_EQ(search(docs() / "text.pdf", "(", true), "error: Couldn't read xref table");
}

TEST_F(PdfText, NestedQuantifiersOnALongLineKeepTheOtherMatches) {
  // The "b" keeps both patterns from matching at the end of the line. An engine that backtracks
  // could try each way of splitting the 40 "a", 2^39 of them for (a+)+, before giving up. That
  // line has to yield nothing without costing the match on the second page.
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
  // One byte past 512 * 1024 * 1024 = 536870912, the smallest size that is refused; rounded for
  // the message, it reads the same as the limit.
  ASSERT_EQ(::truncate(over.c_str(), 536870913), 0);
  EXPECT_EQ(search(over, "a"), "error: PDF is too large to open (512 MB; limit 512 MB)");
}

// The reply's entries, parsed.
json::Value reply_entries(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with("ok: ")) << reply.substr(0, 300);
  // Skips "ok: ". The min keeps substr from throwing on a reply shorter than that, so a bad reply
  // fails the expectations and comes back as an empty array.
  auto parsed = json::read_value(reply.substr(std::min<std::size_t>(4, reply.size())));
  EXPECT_TRUE(parsed && parsed->is_array());
  return parsed && parsed->is_array() ? *parsed : json::Value::array();
}

TEST_F(PdfText, EveryMatchIsAnsweredHoweverMany) {
  // One "Hello" on each of 100,000 pages: one match a page.
  write_file(docs() / "pages.pdf", same_pages_pdf(100'000, "BT /F1 12 Tf 72 720 Td (Hello) Tj ET"));
  const json::Value hellos = reply_entries(search(docs() / "pages.pdf", "Hello"));
  ASSERT_EQ(hellos.size(), 100'000u);
  EXPECT_EQ(hellos[0], (json::Value{{"line", 0}, {"col", 0}, {"line_text", "Hello"}, {"match_start", 0}, {"match_end", 5}}));
  // With one line a page, the line number equals the page's index.
  EXPECT_EQ(hellos[99'999]["line"], 99'999);

  // 420 pages of 40 lines "ab": a pattern matching the empty text finds three a line (at 0,
  // 1 and 2), 50,400 in all.
  write_file(docs() / "many.pdf", handwritten_pdf(std::vector<std::vector<std::string>>(420, std::vector<std::string>(40, "ab"))));
  const json::Value empties = reply_entries(search(docs() / "many.pdf", "x*", true));
  ASSERT_EQ(empties.size(), 50'400u);
  EXPECT_EQ(empties[1]["match_start"], 1);
  EXPECT_EQ(empties[2]["match_start"], 2);
  EXPECT_EQ(empties[50'399]["line"], 16'799);
}

TEST_F(PdfText, AReplyPastItsBoundFailsNamingIt) {
  // One line of 50,000 "a": 50,000 matches that each carry the line are 2.5 GB of reply.
  const std::string line(50'000, 'a');
  // The tiny font keeps the line on the page: an "a" in Helvetica is 0.556 of the size wide, so
  // 50,000 of them take about 278 of the 612 units.
  write_file(docs() / "long.pdf", handwritten_pdf({{line}}, "0.01"));
  EXPECT_EQ(search(docs() / "long.pdf", "a"), "error: " + pdf_reply_limit_text(kPdfReplyLimit));
  EXPECT_EQ(pdf_reply_limit_text(kPdfReplyLimit),
            "The matches need more than the reply's limit of 67108864 bytes (64 MiB); search for something narrower");
  // The same line with one match is answered in full.
  const json::Value whole = reply_entries(search(docs() / "long.pdf", "a+", true));
  // So the bound is on the reply's size, not on the length of a line.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0]["line_text"], line);
  EXPECT_EQ(whole[0]["match_end"], 50'000);

  // The bound counts every byte of the reply: a reply of exactly the bound is answered, one
  // byte less fails with the bound's text.
  auto bounded = [&](std::size_t limit) {
    // Calls the search directly because the command offers no way to choose the limit; the path
    // still has to pass the gate.
    const auto path = passed_arg<AccessKind::Read>(fixture_.app.access.gate, fixture_.shell, pdf().string()).value();
    return search_pdf_text(*path, SearchOptions{"e", true, false, false}, limit);
  };
  auto unbounded = bounded(kPdfReplyLimit);
  ASSERT_TRUE(unbounded) << unbounded.error().message;
  // "second line" has two plain "e" and "page" has one; "é" is not counted.
  EXPECT_EQ(unbounded->matches, 3u);
  const std::size_t size = unbounded->json.size();
  auto exact = bounded(size);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->json, unbounded->json);
  auto short_by_one = bounded(size - 1);
  ASSERT_FALSE(short_by_one);
  // The text names the limit that was passed in, not the default one.
  EXPECT_EQ(short_by_one.error().message, pdf_reply_limit_text(size - 1));
}

}  // namespace
}  // namespace torvane::testing
