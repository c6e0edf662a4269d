// qpdf as the PDF subsystem uses it: documents loaded from memory with warnings kept off the
// console, saved whole to memory without object streams, and its exceptions read as texts.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "util/error.h"

namespace torvane {

// Throws qpdf's exceptions. qpdf keeps a pointer into `bytes`: they must outlive `pdf`.
void load_pdf_document(QPDF& pdf, std::string_view bytes, const char* description);

// The whole document anew. No object streams, so every dictionary can be found and changed
// in place in the output; streams are copied as they are. `configure` may add to the writer's
// settings (protection). Throws qpdf's exceptions.
std::string save_pdf_document(QPDF& pdf, const std::function<void(QPDFWriter&)>& configure = {});

// qpdf's description of a failure, without the file-name prefix of its exception texts.
std::string pdf_error_text(const std::exception& error);
// The document needs a password to open.
bool is_password_error(const std::exception& error);

// The whole file, refused past the size limit every PDF read shares ("PDF is too large to open").
Result<std::string> read_pdf_source(const std::filesystem::path& path);

// Whether the trailer's /Encrypt refers to a dictionary.
bool is_encrypted(QPDF& pdf);

}  // namespace torvane
