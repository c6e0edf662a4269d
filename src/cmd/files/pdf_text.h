// Searching the text of a PDF file line by line; positions are UTF-8 byte offsets in the line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/access/path_grants.h"
#include "cmd/find/search_pattern.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace poppler {
class document;
}

namespace torvane {

// A pattern that matches the empty text finds something on every line; the list stops here.
inline constexpr std::size_t kPdfMatchCap = 50'000;

inline constexpr std::string_view kLockedPdfText = "The PDF is password-protected";

struct PdfTextMatch {
  std::uint64_t line = 0;  // over all pages
  std::uint64_t col = 0;
  std::string line_text;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  friend bool operator==(const PdfTextMatch&, const PdfTextMatch&) = default;
};

struct PdfTextMatches {
  std::vector<PdfTextMatch> matches;
};
std::string reply_json(const PdfTextMatches& result);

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

Result<PdfTextMatches> search_pdf_text(PathGate& gate, Shell& shell, std::string_view path, const SearchOptions& options);

}  // namespace torvane
