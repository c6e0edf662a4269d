// Signing an existing PDF: the document is loaded with qpdf, gains an invisible signature field
// (a /Sig dictionary of the ETSI.CAdES.detached kind with fixed-size placeholders, and a widget
// on page 1), is saved whole without object streams, and the placeholders are then filled.
#pragma once

#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "cmd/identity/signing_identity.h"
#include "cmd/pdf/pdf_edits.h"
#include "cmd/pdf/pdf_protection.h"
#include "lib/access/user_file.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::string_view kAlreadySignedText =
    "The PDF already holds a signature, and signing it again would break that signature.";

// The signed file's bytes, or the reason it cannot be signed. Edits are applied first (when
// not empty); protection, when asked for, encrypts everything but the signature value.
Result<std::string> prepare_and_sign_pdf(std::string_view pdf, const PdfEdits& edits, const PdfSigner& signer,
                                         const PdfProtection& protection);

// What writing a signed file into a descriptor failed on: the signing itself (its text stands
// alone, as prepare_and_sign_pdf's do) or the output's writes and reads (the system's error).
struct SigningFailure {
  enum class Step { Signing, Output };
  Step step;
  Error error;
};

// A document loaded and checked for signing, with its signature field added.
class PreparedPdfSigning {
 public:
  PreparedPdfSigning(PreparedPdfSigning&&) noexcept;
  ~PreparedPdfSigning();

  // Saves the signed document into `fd` (a fresh file open for reading and writing) and fills
  // its placeholders there in place: the output is never held whole in memory.
  std::expected<void, SigningFailure> sign_into(int fd) &&;

 private:
  struct State;
  explicit PreparedPdfSigning(std::unique_ptr<State> state);
  static Result<PreparedPdfSigning> prepare(std::unique_ptr<State> state, const std::function<void(QPDF&)>& load,
                                            const PdfSigner& signer, const PdfProtection& protection);
  Result<std::string> sign_into_memory(std::size_t expected_size) &&;
  friend Result<std::string> prepare_and_sign_pdf(std::string_view, const PdfEdits&, const PdfSigner&,
                                                  const PdfProtection&);
  friend Result<PreparedPdfSigning> prepare_pdf_file_signing(UserFile, const PdfSigner&);

  std::unique_ptr<State> state_;
};

// The first step without edits or protection, from a file (its size as measured) that is read as
// needed and closed with the signing, so the input is never held whole beside the output. Its
// errors are those of prepare_and_sign_pdf before the save.
Result<PreparedPdfSigning> prepare_pdf_file_signing(UserFile file, const PdfSigner& signer);

// "D:YYYYMMDDHHmmSS+HH'mm'" for a local time and its offset from UTC.
std::string pdf_date(const std::tm& local);

// A literal string when every byte is ASCII, else FE FF and the UTF-16BE code units.
QPDFObjectHandle pdf_text_string(std::string_view text);

// The items of the array that `value` is or refers to; empty for anything else.
std::vector<QPDFObjectHandle> resolve_array_items(QPDFObjectHandle value);

inline constexpr std::string_view kFormNotDictionaryText = "The PDF's form (/AcroForm) is not a dictionary.";
inline constexpr std::string_view kAnnotsNotArrayText = "The PDF's first page has an /Annots entry that is not an array.";

// Adds the signature dictionary, the widget, the form's /Fields and /SigFlags and the /Annots
// entry of `page` (page 1); gives the signature dictionary. A form or an /Annots of another kind
// is refused before anything is added; one the file shares with another user is given a copy of
// its own. qpdf's own exceptions pass through.
Result<QPDFObjectHandle> add_signature_field(QPDF& pdf, QPDFObjectHandle page, const PdfSigner& signer,
                                             const std::tm& local);

}  // namespace torvane
