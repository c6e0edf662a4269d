// qpdf as the PDF subsystem uses it: documents loaded from memory with warnings kept off the
// console, saved whole to memory without object streams, and its exceptions read as texts.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "lib/access/user_file.h"
#include "util/error.h"

namespace torvane {

// Throws qpdf's exceptions. qpdf keeps a pointer into `bytes`: they must outlive `pdf`.
void load_pdf_document(QPDF& pdf, std::string_view bytes, const char* description);
// The same from the first `limit` bytes of an open file, read as needed with pread through a
// block of our own, so no copy of the file is held (qpdf's file source makes a system call for each of its many seeks). `file`
// must outlive `pdf`.
void load_pdf_document(QPDF& pdf, UserFile& file, std::uint64_t limit, const char* description);

// The whole document anew. No object streams, so every dictionary can be found and changed
// in place in the output; streams are copied as they are. The cross-reference section keeps the
// loaded file's form: a table, or an unfiltered stream when its newest section was one.
// `configure` may add to the writer's settings (protection). Throws qpdf's exceptions.
std::string save_pdf_document(QPDF& pdf, const std::function<void(QPDFWriter&)>& configure = {});

struct SavedPdf {
  std::string bytes;
  std::size_t object_offset = 0;  // where the object asked for begins ("N G obj")
};
// The same, also telling where one object of `pdf` landed in the output (qpdf renumbers them).
// `expected_size` sizes the output buffer once.
SavedPdf save_pdf_document_locating(QPDF& pdf, QPDFObjGen object, std::size_t expected_size,
                                    const std::function<void(QPDFWriter&)>& configure = {});

// The same written straight to `fd` from its current offset, through one reused buffer, so the
// output is never held whole. Answers the object's offset and the bytes written; a failed write
// makes the save throw PdfOutputError once the writer is done.
struct WrittenPdf {
  std::uint64_t object_offset = 0;
  std::uint64_t size = 0;
};
WrittenPdf save_pdf_document_to_fd(QPDF& pdf, QPDFObjGen object, int fd,
                                   const std::function<void(QPDFWriter&)>& configure = {});

// A write to the output descriptor failed; `error` is the system's.
struct PdfOutputError : std::exception {
  explicit PdfOutputError(Error failure) : error(std::move(failure)) {}
  const char* what() const noexcept override { return error.message.c_str(); }
  Error error;
};

// Deeper page trees are refused before qpdf walks them: its page walk recurses once per level.
inline constexpr std::size_t kPageTreeDepthLimit = 1'000;
inline constexpr std::string_view kPageTreeTooDeepText = "The PDF's page tree is too deep.";
inline constexpr std::string_view kPageTreeLoopText = "The PDF's page tree refers back to itself.";

// The pages in order, after the tree was walked with a stack of our own and found no deeper than
// the limit and free of loops. Throws qpdf's exceptions.
Result<std::vector<QPDFObjectHandle>> pdf_pages(QPDF& pdf);

// qpdf's description of a failure, without the file-name prefix of its exception texts.
std::string pdf_error_text(const std::exception& error);
// The document needs a password to open.
bool is_password_error(const std::exception& error);

// Whether the trailer's /Encrypt refers to a dictionary.
bool is_encrypted(QPDF& pdf);

}  // namespace torvane
