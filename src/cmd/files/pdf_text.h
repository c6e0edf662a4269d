// Searching the text of a PDF file line by line; positions are UTF-8 byte offsets in the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/find/search_pattern.h"
#include "platform/shell/shell.h"
#include "util/error.h"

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

// The text of each page in raw content order, valid UTF-8, without the form feed that ends it;
// a page without text is an empty string. Errors: the system's text for a file that cannot be
// read, the library's text for one that does not parse, kLockedPdfText for an encrypted one.
Result<std::vector<std::string>> pdf_page_texts(std::string bytes);

// A page's lines: each ends before a line feed, with a CR right before it dropped; a final line
// feed opens no empty line, and a CR at the very end stays.
std::vector<std::string_view> split_pdf_lines(std::string_view text);

Result<PdfTextMatches> search_pdf_text(Shell& shell, std::string_view path, const SearchOptions& options);

}  // namespace torvane
