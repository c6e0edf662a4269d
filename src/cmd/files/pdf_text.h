// Searching the text of a PDF file line by line; positions are UTF-8 byte offsets in the line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/search/search_pattern.h"
#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace poppler {
class document;
}

namespace torvane {

inline constexpr std::string_view kLockedPdfText = "The PDF is password-protected";

// The reply's bound in bytes. Every match carries its whole line, so matches many or a line
// long (50,000 matches on a 50,000-byte line are 2.5 GB) would grow the reply without end:
// past this bound the search fails with pdf_reply_limit_text, never answering a cut list.
inline constexpr std::size_t kPdfReplyLimit = 64 * 1024 * 1024;
std::string pdf_reply_limit_text(std::size_t limit);  // "The matches need more than …"

// The reply, a JSON array of {line, col, line_text, match_start, match_end} written as the
// matches are found: a line's text is escaped once, when its first match comes, and each
// entry is counted against the bound before it is written.
class PdfMatchWriter {
 public:
  explicit PdfMatchWriter(std::size_t limit = kPdfReplyLimit);
  // The line the next matches are on (0-based over all pages); `text` outlives its matches.
  void begin_line(std::uint64_t number, std::string_view text);
  // A match of the current line, by byte offsets in it. Fails past the bound, writing nothing.
  Result<void> add(std::uint64_t start, std::uint64_t end);
  std::uint64_t matches() const { return matches_; }
  // The whole array, within the bound.
  std::string finish() &&;

 private:
  std::size_t limit_;
  std::string out_ = "[";
  std::uint64_t matches_ = 0;
  std::uint64_t line_ = 0;
  std::string_view text_;
  std::string escaped_;  // the current line as a JSON string, once it has a match
  bool escaped_ready_ = false;
  std::string entry_;    // one entry's numbers, before it is counted and written
};

struct PdfTextReply {
  std::string json;  // the array of matches, at most the bound's bytes
  std::uint64_t matches = 0;
};

// A PDF loaded for its text, read from bytes that must outlive it.
class PdfTextDocument {
 public:
  // Errors: the library's text for bytes that do not parse, kLockedPdfText for an encrypted file.
  static Result<PdfTextDocument> load(std::string_view bytes);
  PdfTextDocument(PdfTextDocument&&) noexcept;
  ~PdfTextDocument();

  // Hands `visit` the text of each page in turn (one page held at a time), in raw content
  // order, valid UTF-8, without the form feed that ends it; a page without text is an empty
  // string. `visit` answers whether to go on; its failure ends the walk.
  Result<void> visit_pages(const std::function<Result<bool>(std::string_view)>& visit) const;

 private:
  explicit PdfTextDocument(std::unique_ptr<poppler::document> document);
  std::unique_ptr<poppler::document> document_;
};

// Every page's text, collected.
Result<std::vector<std::string>> pdf_page_texts(std::string_view bytes);

// A page's lines: each ends before a line feed, with a CR right before it dropped; a final line
// feed opens no empty line, and a CR at the very end stays.
std::vector<std::string_view> split_pdf_lines(std::string_view text);

// Every match in page, line and left-to-right order, with no cap on their number; only the
// reply's bytes are bounded, and a reply that would pass `reply_limit` is an error. The row's
// gate passed the path for reading.
Result<PdfTextReply> search_pdf_text(const ReadablePath& checked, const SearchOptions& options,
                                     std::size_t reply_limit = kPdfReplyLimit);

}  // namespace torvane
