/*
 * Signs a PDF in two stages joined by PreparedPdfSigning::State. The prepare stage loads the
 * document, refuses it if it is encrypted, has no pages or is already signed, then adds the
 * signature field and settles any encryption. The signing stage saves the whole document and hands
 * the placeholder's byte offset, found by that save, to the fill. The order matters because the
 * signature covers saved bytes, so nothing may change the document between save and fill. Both
 * signing methods consume the object, so each prepared document is signed once, into memory or
 * into a descriptor.
 */
#include "cmd/pdf/pdf_signing.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "cmd/pdf/cms_signature.h"
#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_entry.h"
#include "util/unicode.h"
#include "util/wall_clock.h"

namespace torvane {
namespace {

// The loop has no step of its own because next_scalar moves `i` past each character. Scalars above
// 0xFFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D
// and lower ten bits 0x200 give DE00.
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
    // The key looked for is /ByteRange rather than /Type, so a signature dictionary that leaves
    // out its type is still found.
    if (!object.isDictionary() || !object.hasKey("/ByteRange")) continue;
    auto contents = object.getKey("/Contents");
    if (!contents.isString()) continue;
    const std::string value = contents.getStringValue();
    // An empty or all-zero value counts as unfilled, so a placeholder that was reserved but not
    // signed does not block signing.
    if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\0'; })) return true;
  }
  return false;
}

}  // namespace

// The sign is split off before dividing, so both parts print as positive numbers: an offset of
// -12600 seconds becomes 210 minutes and prints as -03'30'.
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

// The result is a separate vector of handles, so appending to it changes nothing in the PDF until
// the caller stores a new array.
std::vector<QPDFObjectHandle> resolve_array_items(QPDFObjectHandle value) {
  // isArray() looks through a reference; a missing object reads as null.
  if (value.isArray()) return value.getArrayAsVector();
  return {};
}

// The signature and the widget are made indirect objects so that they can be referred to: the
// widget's /V points at the signature, while /Fields and /Annots both point at the same widget.
// The signer's identity must be set and its chain must not be empty, since the first certificate
// is read without a check.
Result<QPDFObjectHandle> add_signature_field(QPDF& pdf, QPDFObjectHandle page, const PdfSigner& signer,
                                             const std::tm& local) {
  // Both entries are settled before anything is added, so a refusal leaves the document as it was.
  auto entries = TV_TRY(open_pdf_entries(
      pdf, {{pdf.getRoot(), "/AcroForm", PdfValueKind::Dictionary, kFormNotDictionaryText},
            {page, "/Annots", PdfValueKind::Array, kAnnotsNotArrayText}}));
  const PdfEntry& form_entry = entries[0];
  const PdfEntry& annots_entry = entries[1];

  auto signature = QPDFObjectHandle::newDictionary();
  signature.replaceKey("/Type", QPDFObjectHandle::newName("/Sig"));
  signature.replaceKey("/Filter", QPDFObjectHandle::newName("/Adobe.PPKLite"));
  signature.replaceKey("/SubFilter", QPDFObjectHandle::newName("/ETSI.CAdES.detached"));
  // Ten digits hold the space, so real offsets and lengths can later be written over them without
  // moving any byte of the saved file.
  constexpr long long kPlaceholder = 9'999'999'999LL;
  signature.replaceKey("/ByteRange", QPDFObjectHandle::newArray(std::vector{
                                         QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(kPlaceholder),
                                         QPDFObjectHandle::newInteger(kPlaceholder),
                                         QPDFObjectHandle::newInteger(kPlaceholder)}));
  // The zeros reserve a fixed room for the signature value, which is computed only after the save.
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
  // The object number assigned here is what prepare keeps, and the save uses it to find where the
  // dictionary landed.
  signature = pdf.makeIndirectObject(signature);

  // Copying the form keeps its other keys and leaves the original dictionary unchanged for
  // anything else that refers to it.
  auto form = form_entry.value().isDictionary() ? form_entry.value().shallowCopy() : QPDFObjectHandle::newDictionary();
  auto fields = resolve_array_items(form.getKey("/Fields"));

  auto widget = QPDFObjectHandle::newDictionary();
  widget.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
  widget.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
  widget.replaceKey("/FT", QPDFObjectHandle::newName("/Sig"));
  // The number follows the count of entries already in /Fields: with two present, the new field is
  // Signature3.
  widget.replaceKey("/T", QPDFObjectHandle::newString(fmt::format("Signature{}", fields.size() + 1)));
  widget.replaceKey("/V", signature);
  // A rectangle of zero size keeps the widget invisible on the page.
  widget.replaceKey("/Rect", QPDFObjectHandle::newArray(std::vector{
                                 QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                                 QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0)}));
  // 132 is 4 + 128, the Print and Locked annotation flags.
  widget.replaceKey("/F", QPDFObjectHandle::newInteger(132));
  widget.replaceKey("/P", page);
  widget = pdf.makeIndirectObject(widget);

  fields.push_back(widget);
  form.replaceKey("/Fields", QPDFObjectHandle::newArray(fields));
  // 3 is 1 + 2: signatures exist, and the file should only be changed by appending.
  form.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(3));
  form_entry.store(pdf, form);

  auto annots = resolve_array_items(annots_entry.value());
  annots.push_back(widget);
  annots_entry.store(pdf, QPDFObjectHandle::newArray(annots));
  return signature;
}

namespace {

// Room for what signing adds to the file: the signature dictionary with its 32 KiB
// placeholder, the widget, and the grown form, page and cross-reference entries.
constexpr std::size_t kSigningGrowth = 64 * 1024;

}  // namespace

// The document loaded and checked, with its signature field added and the writer's protection
// settled: all that is left is the save and the fill.
struct PreparedPdfSigning::State {
  // Members are destroyed in reverse order of declaration, so this one must stay above `pdf`.
  std::optional<UserFile> source;  // what qpdf reads as it needs, so it outlives `pdf`
  QPDF pdf;
  WriterSetup protect;
  QPDFObjGen signature;
  std::shared_ptr<const SigningIdentity> identity;
};

PreparedPdfSigning::PreparedPdfSigning(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
PreparedPdfSigning::PreparedPdfSigning(PreparedPdfSigning&&) noexcept = default;
PreparedPdfSigning::~PreparedPdfSigning() = default;

// Loading is passed in as a function so that input from memory and from a file goes through the
// same checks. The load has its own try block, which lets its errors be told apart from those of
// later steps.
Result<PreparedPdfSigning> PreparedPdfSigning::prepare(std::unique_ptr<State> state,
                                                       const std::function<void(QPDF&)>& load,
                                                       const PdfSigner& signer, const PdfProtection& protection) {
  state->identity = signer.identity;
  QPDF& pdf = state->pdf;
  try {
    load(pdf);
  } catch (const std::exception& error) {
    // A user password stops qpdf before the /Encrypt test could.
    if (is_password_error(error)) return fail("Encrypted PDFs can't be signed.");
    return fail("Load for signing: " + pdf_error_text(error));
  }
  try {
    // A file with an empty user password loads without an error, so encryption has to be tested
    // here as well.
    if (is_encrypted(pdf)) return fail("Encrypted PDFs can't be signed.");
    const auto pages = TV_TRY(pdf_pages(pdf));
    if (pages.empty()) return fail("The PDF has no pages.");
    // Rewriting the file would leave an earlier signature covering bytes that moved.
    if (holds_filled_signature(pdf)) return fail(std::string(kAlreadySignedText));
    const std::time_t now = wall_seconds();
    std::tm local{};
    ::localtime_r(&now, &local);
    state->signature = TV_TRY(add_signature_field(pdf, pages.front(), signer, local)).getObjGen();
    // qpdf's writer leaves the /Contents of a /Sig dictionary unencrypted, so the placeholder
    // stays plain for the fill.
    if (protection.asked()) state->protect = TV_TRY(encrypt_pdf(pdf, protection));
  } catch (const std::exception& error) {
    return fail(pdf_error_text(error));
  }
  return PreparedPdfSigning(std::move(state));
}

Result<std::string> PreparedPdfSigning::sign_into_memory(std::size_t expected_size) && {
  SavedPdf saved;
  try {
    // The size passed on is an estimate: an input of 1,000,000 bytes gives 1,065,536.
    saved = save_pdf_document_locating(state_->pdf, state_->signature, expected_size + kSigningGrowth, state_->protect);
  } catch (const std::exception& error) {
    return fail("Save for signing: " + pdf_error_text(error));
  }
  return fill_signature_placeholder(std::move(saved.bytes), saved.object_offset, *state_->identity);
}

std::expected<void, SigningFailure> PreparedPdfSigning::sign_into(int fd) && {
  WrittenPdf written;
  try {
    written = save_pdf_document_to_fd(state_->pdf, state_->signature, fd, state_->protect);
  } catch (const PdfOutputError& error) {
    // Output failures are caught ahead of the general handler so that they keep their own error
    // instead of becoming a signing text.
    return std::unexpected(SigningFailure{SigningFailure::Step::Output, error.error});
  } catch (const std::exception& error) {
    return std::unexpected(SigningFailure{SigningFailure::Step::Signing,
                                          Error::text("Save for signing: " + pdf_error_text(error))});
  }
  // The document's objects are not needed for the fill: let them go before it reads the file.
  const auto identity = state_->identity;
  // The identity was copied out first because this drops the state's own reference to it. The
  // object holds no document from here on and cannot sign again.
  state_.reset();
  auto filled = fill_signature_placeholders_in(fd, written.size, written.object_offset, *identity);
  if (!filled) {
    // An error with a system code came from reading or writing the descriptor; one without a code
    // is a failure of the signing itself.
    const auto step = filled.error().os_code != 0 ? SigningFailure::Step::Output : SigningFailure::Step::Signing;
    return std::unexpected(SigningFailure{step, filled.error()});
  }
  return {};
}

Result<std::string> prepare_and_sign_pdf(std::string_view input, const PdfEdits& edits, const PdfSigner& signer,
                                         const PdfProtection& protection) {
  // Declared at function level because `bytes` may view it, and that view is used until the
  // document has been loaded and signed.
  std::string edited;
  if (!edits.empty()) edited = TV_TRY(apply_document_edits(input, edits));
  const std::string_view bytes = edits.empty() ? input : std::string_view(edited);
  auto prepared = TV_TRY(PreparedPdfSigning::prepare(
      std::make_unique<PreparedPdfSigning::State>(),
      [&](QPDF& pdf) { load_pdf_document(pdf, bytes, "signing"); }, signer, protection));
  return std::move(prepared).sign_into_memory(bytes.size());
}

Result<PreparedPdfSigning> prepare_pdf_file_signing(UserFile file, const PdfSigner& signer) {
  auto state = std::make_unique<PreparedPdfSigning::State>();
  // The file moves into the state before loading. The reference stays valid when `state` is moved
  // below, since only the pointer changes hands and the State stays where it is on the heap.
  UserFile& source = state->source.emplace(std::move(file));
  const std::uint64_t size = source.size();
  return PreparedPdfSigning::prepare(
      std::move(state), [&](QPDF& pdf) { load_pdf_document(pdf, source, size, "signing"); }, signer, PdfProtection{});
}

}  // namespace torvane
