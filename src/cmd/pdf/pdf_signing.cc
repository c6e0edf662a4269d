#include "cmd/pdf/pdf_signing.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "cmd/pdf/cms_signature.h"
#include "cmd/pdf/pdf_document.h"
#include "util/unicode.h"

namespace torvane {
namespace {

std::string utf16be_with_bom(std::string_view utf8) {
  std::string out = "\xfe\xff";
  auto put = [&](std::uint32_t unit) {
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xff));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t code = next_scalar(utf8, i);
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xd800 | (code >> 10));
      put(0xdc00 | (code & 0x3ff));
    } else {
      put(code);
    }
  }
  return out;
}

// A /Sig dictionary whose /Contents holds anything but zeros: a signature made earlier.
bool holds_filled_signature(QPDF& pdf) {
  for (auto& object : pdf.getAllObjects()) {
    if (!object.isDictionary() || !object.hasKey("/ByteRange")) continue;
    auto contents = object.getKey("/Contents");
    if (!contents.isString()) continue;
    const std::string value = contents.getStringValue();
    if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\0'; })) return true;
  }
  return false;
}

}  // namespace

std::string pdf_date(const std::tm& local) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("D:{}{}{:02}'{:02}'", stamp, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QPDFObjectHandle pdf_text_string(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return QPDFObjectHandle::newString(ascii ? std::string(text) : utf16be_with_bom(text));
}

std::vector<QPDFObjectHandle> resolve_array_items(QPDFObjectHandle value) {
  // isArray() looks through a reference; a missing object reads as null.
  if (value.isArray()) return value.getArrayAsVector();
  return {};
}

QPDFObjectHandle add_signature_field(QPDF& pdf, QPDFObjectHandle page, const PdfSigner& signer,
                                     const std::tm& local) {

  auto signature = QPDFObjectHandle::newDictionary();
  signature.replaceKey("/Type", QPDFObjectHandle::newName("/Sig"));
  signature.replaceKey("/Filter", QPDFObjectHandle::newName("/Adobe.PPKLite"));
  signature.replaceKey("/SubFilter", QPDFObjectHandle::newName("/ETSI.CAdES.detached"));
  constexpr long long kPlaceholder = 9'999'999'999LL;
  signature.replaceKey("/ByteRange", QPDFObjectHandle::newArray(std::vector{
                                         QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(kPlaceholder),
                                         QPDFObjectHandle::newInteger(kPlaceholder),
                                         QPDFObjectHandle::newInteger(kPlaceholder)}));
  signature.replaceKey("/Contents", QPDFObjectHandle::newString(std::string(kSignatureCapacity, '\0')));
  signature.replaceKey("/M", QPDFObjectHandle::newString(pdf_date(local)));
  if (auto name = name_attribute(signer.identity->chain.front().subject(), oid::kCommonName.dotted)) {
    signature.replaceKey("/Name", pdf_text_string(*name));
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"/Reason", &signer.reason}, {"/Location", &signer.location}, {"/ContactInfo", &signer.contact_info}};
  for (const auto& [key, text] : texts) {
    if (!text->empty()) signature.replaceKey(key, pdf_text_string(*text));
  }
  signature = pdf.makeIndirectObject(signature);

  auto root = pdf.getRoot();
  auto form_entry = root.getKey("/AcroForm");
  const bool by_reference = form_entry.isIndirect();
  auto form = form_entry.isDictionary() ? form_entry.shallowCopy() : QPDFObjectHandle::newDictionary();
  auto fields = resolve_array_items(form.getKey("/Fields"));

  auto widget = QPDFObjectHandle::newDictionary();
  widget.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
  widget.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
  widget.replaceKey("/FT", QPDFObjectHandle::newName("/Sig"));
  widget.replaceKey("/T", QPDFObjectHandle::newString(fmt::format("Signature{}", fields.size() + 1)));
  widget.replaceKey("/V", signature);
  widget.replaceKey("/Rect", QPDFObjectHandle::newArray(std::vector{
                                 QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                                 QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0)}));
  widget.replaceKey("/F", QPDFObjectHandle::newInteger(132));
  widget.replaceKey("/P", page);
  widget = pdf.makeIndirectObject(widget);

  fields.push_back(widget);
  form.replaceKey("/Fields", QPDFObjectHandle::newArray(fields));
  form.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(3));
  if (by_reference) {
    pdf.replaceObject(form_entry.getObjGen(), form);
  } else {
    root.replaceKey("/AcroForm", form);
  }

  auto annots_entry = page.getKey("/Annots");
  auto annots = resolve_array_items(annots_entry);
  annots.push_back(widget);
  if (annots_entry.isIndirect()) {
    pdf.replaceObject(annots_entry.getObjGen(), QPDFObjectHandle::newArray(annots));
  } else {
    page.replaceKey("/Annots", QPDFObjectHandle::newArray(annots));
  }
  return signature;
}

namespace {

// Room for what signing adds to the file: the signature dictionary with its 32 KiB
// placeholder, the widget, and the grown form, page and cross-reference entries.
constexpr std::size_t kSigningGrowth = 64 * 1024;

template <typename Source>
Result<std::string> sign_document(Source source, std::size_t input_size, const PdfSigner& signer,
                                  const PdfProtection& protection) {
  QPDF pdf;
  try {
    load_pdf_document(pdf, source, "signing");
  } catch (const std::exception& error) {
    // A user password stops qpdf before the /Encrypt test could.
    if (is_password_error(error)) return fail("Encrypted PDFs can't be signed.");
    return fail("Load for signing: " + pdf_error_text(error));
  }

  WriterSetup protect;
  QPDFObjGen signature;
  try {
    if (is_encrypted(pdf)) return fail("Encrypted PDFs can't be signed.");
    const auto pages = TV_TRY(pdf_pages(pdf));
    if (pages.empty()) return fail("The PDF has no pages.");
    // Rewriting the file would leave an earlier signature covering bytes that moved.
    if (holds_filled_signature(pdf)) return fail(std::string(kAlreadySignedText));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    signature = add_signature_field(pdf, pages.front(), signer, local).getObjGen();
    // qpdf's writer leaves the /Contents of a /Sig dictionary unencrypted, so the placeholder
    // stays plain for the fill.
    if (protection.asked()) protect = TV_TRY(encrypt_pdf(pdf, protection));
  } catch (const std::exception& error) {
    return fail(pdf_error_text(error));
  }
  SavedPdf saved;
  try {
    saved = save_pdf_document_locating(pdf, signature, input_size + kSigningGrowth, protect);
  } catch (const std::exception& error) {
    return fail("Save for signing: " + pdf_error_text(error));
  }
  return fill_signature_placeholder(std::move(saved.bytes), saved.object_offset, *signer.identity);
}

}  // namespace

Result<std::string> prepare_and_sign_pdf(std::string_view input, const PdfEdits& edits, const PdfSigner& signer,
                                         const PdfProtection& protection) {
  std::string edited;
  if (!edits.empty()) edited = TV_TRY(apply_document_edits(input, edits));
  const std::string_view bytes = edits.empty() ? input : std::string_view(edited);
  return sign_document(bytes, bytes.size(), signer, protection);
}

Result<std::string> sign_pdf_file(std::FILE* file, std::uint64_t size, const PdfSigner& signer) {
  return sign_document(file, static_cast<std::size_t>(size), signer, PdfProtection{});
}

}  // namespace torvane
