// Signing an existing PDF: the document is loaded with qpdf, gains an invisible signature field
// (a /Sig dictionary of the ETSI.CAdES.detached kind with fixed-size placeholders, and a widget
// on page 1), is saved whole without object streams, and the placeholders are then filled.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "cmd/identity/signing_identity.h"
#include "cmd/pdf/pdf_edits.h"
#include "cmd/pdf/pdf_protection.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::string_view kAlreadySignedText =
    "The PDF already holds a signature, and signing it again would break that signature.";

// The signed file's bytes, or the reason it cannot be signed. Edits are applied first (when
// not empty); protection, when asked for, encrypts everything but the signature value.
Result<std::string> prepare_and_sign_pdf(std::string_view pdf, const PdfEdits& edits, const PdfSigner& signer,
                                         const PdfProtection& protection);

// The same without edits or protection, from a stream that is read as needed (and closed), so
// the input is never held whole beside the output. `size` is the file's measured size.
Result<std::string> sign_pdf_file(std::FILE* file, std::uint64_t size, const PdfSigner& signer);

// "D:YYYYMMDDHHmmSS+HH'mm'" for a local time and its offset from UTC.
std::string pdf_date(const std::tm& local);

// A literal string when every byte is ASCII, else FE FF and the UTF-16BE code units.
QPDFObjectHandle pdf_text_string(std::string_view text);

// The items of the array that `value` is or refers to; empty for anything else.
std::vector<QPDFObjectHandle> resolve_array_items(QPDFObjectHandle value);

// Adds the signature dictionary, the widget, the form's /Fields and /SigFlags and the /Annots
// entry of `page` (page 1); gives the signature dictionary. qpdf's own exceptions pass through.
QPDFObjectHandle add_signature_field(QPDF& pdf, QPDFObjectHandle page, const PdfSigner& signer,
                                     const std::tm& local);

}  // namespace torvane
