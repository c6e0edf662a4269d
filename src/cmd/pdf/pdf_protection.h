// Password protection of a PDF with the standard security handler, revision 6 (AES-256). qpdf
// encrypts while it writes, so protection is a setting of the writer that saves the document;
// the passwords and the permission bits are settled here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "util/error.h"

namespace torvane {

struct PdfProtection {
  std::optional<std::string> password;  // absent and empty are the same
  bool no_print = false;
  bool no_copy = false;
  bool no_edit = false;

  // A password or any restriction.
  bool asked() const { return (password && !password->empty()) || no_print || no_copy || no_edit; }
};

// The /P value for the three restrictions (-4 with none).
std::int32_t pdf_permissions(const PdfProtection& protection);

// A password as revision 6 hashes it: prepared with SASLprep (RFC 4013; code points that
// Unicode 3.2 leaves unassigned pass as they are), then its UTF-8 cut to 127 bytes. The cut
// falls where readers make it when they are given the typed password, at the 127th byte even
// inside a character, so the file opens with what was typed. A character SASLprep prohibits,
// right-to-left text that breaks its rules, or text that is not UTF-8 gives "Encrypt PDF:
// {reason}".
Result<std::string> prepare_pdf_password(std::string_view typed);

// What makes a writer encrypt the document it saves.
using WriterSetup = std::function<void(QPDFWriter&)>;

// Checks the options and the document and settles the passwords: the user password, prepared,
// opens the file; the owner password is the same prepared bytes without restrictions, else 48
// random hex digits nobody is told. A password that preparing leaves empty protects nothing, so
// without restrictions it is refused as no password is. Errors: "Enter a password to protect
// the PDF with.", "The PDF is already encrypted.", "Encrypt PDF: {reason}".
Result<WriterSetup> encrypt_pdf(QPDF& pdf, const PdfProtection& protection);

}  // namespace torvane
