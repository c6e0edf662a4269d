/*
 * Loads a PDF through poppler, walks its pages one at a time and writes regex matches in their
 * lines as a JSON array. A search goes from the capped file read to the loaded document, then from
 * page text to lines, to the match walker and to the writer, whose error ends the walk. Little is
 * copied on the way: the document reads the caller's bytes, and lines are views into a page's
 * text, which lives only while that page is visited.
 */
#include "cmd/files/pdf_text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "cmd/files/binary_reads.h"
#include "cmd/files/text_files.h"
#include "lib/access/path_grants.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// Poppler reports parse errors only through one process-wide hook; each thread keeps the last
// message it produced.
thread_local std::string last_poppler_error;

// Poppler's message is copied, since it belongs to the caller. A later message replaces an earlier
// one, so a failed load reports the last.
void keep_poppler_error(const std::string& message, void*) {
  std::string_view text = message;
  if (text.starts_with("error: ")) text.remove_prefix(7);
  last_poppler_error = std::string(trim_end(text));
}

// The first load registers the hook; threads loading at the same moment wait in call_once until it
// is in place.
void install_error_hook() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(keep_poppler_error, nullptr); });
}

}  // namespace

// The lines are views into `text`. For example, "a\r\n\nb\r" gives "a", "" and "b\r", and an empty
// text gives no lines.
std::vector<std::string_view> split_pdf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // After an unterminated last line this is one past the size, which ends the loop just as well.
    start = end + 1;
  }
  return lines;
}

std::string pdf_reply_limit_text(std::size_t limit) {
  return fmt::format("The matches need more than the reply's limit of {} bytes ({} MiB); search for something narrower",
                     limit, limit / (1024 * 1024));
}

PdfMatchWriter::PdfMatchWriter(std::size_t limit) : limit_(limit) {}

// Only marks the escaped text as stale, so a line without matches is never escaped.
void PdfMatchWriter::begin_line(std::uint64_t number, std::string_view text) {
  line_ = number;
  text_ = text;
  escaped_ready_ = false;
}

Result<void> PdfMatchWriter::add(std::uint64_t start, std::uint64_t end) {
  if (!escaped_ready_) {
    escaped_.clear();
    json::append_json_string(escaped_, text_);
    escaped_ready_ = true;
  }
  // The entry is built in two halves, split at `head`, so the escaped line goes straight into the
  // reply between them.
  entry_.clear();
  fmt::format_to(std::back_inserter(entry_), R"({{"line":{},"col":{},"line_text":)", line_, start);
  const std::size_t head = entry_.size();
  fmt::format_to(std::back_inserter(entry_), R"(,"match_start":{},"match_end":{}}})", start, end);
  // The separator before it and the closing bracket after it count too.
  const std::size_t needed = (matches_ > 0 ? 1 : 0) + entry_.size() + escaped_.size() + 1;
  if (needed > limit_ - std::min(limit_, out_.size())) return fail(pdf_reply_limit_text(limit_));
  if (matches_ > 0) out_ += ',';
  out_.append(entry_, 0, head);
  out_ += escaped_;
  out_.append(entry_, head);
  ++matches_;
  return {};
}

// Gives the buffer away, so the writer is spent afterwards. Without a match the answer is "[]".
std::string PdfMatchWriter::finish() && {
  out_ += ']';
  return std::move(out_);
}

PdfTextDocument::PdfTextDocument(std::unique_ptr<poppler::document> document) : document_(std::move(document)) {}
// Defaulted here because the header only declares poppler::document, and unique_ptr needs the
// whole type to delete it.
PdfTextDocument::PdfTextDocument(PdfTextDocument&&) noexcept = default;
PdfTextDocument::~PdfTextDocument() = default;

Result<PdfTextDocument> PdfTextDocument::load(std::string_view bytes) {
  install_error_hook();
  // A message left by an earlier load on this thread would otherwise be told as this one's error.
  last_poppler_error.clear();
  // Read in place: the bytes outlive the document, so poppler keeps no copy of its own.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return fail(last_poppler_error.empty() ? "not a PDF file" : last_poppler_error);
  // Asking a locked document for its pages crashes the library.
  if (document->is_locked()) return fail(std::string(kLockedPdfText));
  return PdfTextDocument(std::move(document));
}

Result<void> PdfTextDocument::visit_pages(const std::function<Result<bool>(std::string_view)>& visit) const {
  const int count = document_->pages();
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<poppler::page> page(document_->create_page(i));
    // A page that cannot be created is passed over without a visit, so it adds nothing to the line
    // count.
    if (!page) continue;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    // Match offsets count bytes of this repaired text, in which a replaced byte may have become
    // the three bytes of U+FFFD.
    std::string text = to_utf8_lossy(std::string_view(utf8.data(), utf8.size()));
    if (text.ends_with('\f')) text.pop_back();
    // A failure leaves the function here with its error, while an answer of false stops the walk
    // and still counts as success.
    if (!TV_TRY(visit(text))) break;
  }
  return {};
}

Result<std::vector<std::string>> pdf_page_texts(std::string_view bytes) {
  const auto document = TV_TRY(PdfTextDocument::load(bytes));
  std::vector<std::string> pages;
  TV_TRY(document.visit_pages([&](std::string_view text) -> Result<bool> {
    // Copied, because the view ends with the visit.
    pages.emplace_back(text);
    return true;
  }));
  return pages;
}

Result<PdfTextReply> search_pdf_text(const ReadablePath& checked, const SearchOptions& options, std::size_t reply_limit) {
  PdfMatchWriter writer(reply_limit);
  // An empty query answers an empty array without opening the file.
  if (!options.query.empty()) {
    // Declared before the document, which reads from these bytes and so must be destroyed first.
    const std::string bytes = TV_TRY(read_capped_pdf(checked));
    const auto document = TV_TRY(PdfTextDocument::load(bytes));
    const SearchRegex regex = TV_TRY(build_search_regex(options));
    MatchWalker walker(regex);
    std::uint64_t line_number = 0;
    TV_TRY(document.visit_pages([&](std::string_view page) -> Result<bool> {
      for (std::string_view line : split_pdf_lines(page)) {
        TV_TRY(walker.reset(line));
        writer.begin_line(line_number, line);
        while (auto match = walker.next()) TV_TRY(writer.add(match->start, match->end));
        ++line_number;
      }
      return true;
    }));
  }
  const std::uint64_t matches = writer.matches();
  return PdfTextReply{std::move(writer).finish(), matches};
}

}  // namespace torvane
