/*
 * Turns a typed password and the print, copy and edit restrictions into a function that sets up
 * revision 6 encryption on a QPDFWriter. encrypt_pdf takes the password through
 * prepare_pdf_password, from UTF-8 to UTF-16 for ICU and back, settles an owner password and
 * captures both in the returned function, which has to run before the writer writes.
 * pdf_permissions gives the same restrictions as a number.
 */
#include "cmd/pdf/pdf_protection.h"

#include <openssl/rand.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "util/hex.h"
#include "util/try.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// The revision-6 limit on a password's UTF-8 bytes.
constexpr std::size_t kPasswordBytes = 127;

// Lets the unique_ptr in prepare_pdf_password close the profile on early returns too.
struct ProfileCloser {
  void operator()(UStringPrepProfile* profile) const { usprep_close(profile); }
};

// UTF-16 in, UTF-16 out; the ICU error is handed back for the caller to name.
UErrorCode saslprep(const UStringPrepProfile* profile, const std::u16string& in, std::u16string& out) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  // This call has no buffer and only measures, so U_BUFFER_OVERFLOW_ERROR is expected; another
  // failure, such as a prohibited character, ends here.
  const int32_t needed =
      usprep_prepare(profile, in.data(), static_cast<int32_t>(in.size()), nullptr, 0, USPREP_ALLOW_UNASSIGNED, &where, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return status;
  out.assign(static_cast<std::size_t>(needed), u'\0');
  // ICU functions do nothing when status already holds a failure, so the overflow is cleared
  // first.
  status = U_ZERO_ERROR;
  usprep_prepare(profile, in.data(), static_cast<int32_t>(in.size()), out.data(), needed, USPREP_ALLOW_UNASSIGNED, &where,
                 &status);
  // out has exactly the needed size, with no room for a terminating NUL; ICU's warning about that
  // counts as success.
  return status == U_STRING_NOT_TERMINATED_WARNING ? U_ZERO_ERROR : status;
}

// The first character that SASLprep refuses on its own, for the message.
std::string prohibited_character(const UStringPrepProfile* profile, std::string_view typed) {
  std::size_t at = 0;
  while (at < typed.size()) {
    const char32_t c = next_scalar(typed, at);
    std::u16string one, prepared;
    // Above U+FFFF a surrogate pair is needed: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and 0xDC00 |
    // 0x200 = 0xDE00.
    if (c > 0xFFFF) {
      one = {static_cast<char16_t>(0xD7C0 + (c >> 10)), static_cast<char16_t>(0xDC00 | (c & 0x3FF))};
    } else {
      one = {static_cast<char16_t>(c)};
    }
    if (saslprep(profile, one, prepared) == U_STRINGPREP_PROHIBITED_ERROR) {
      return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    }
  }
  return "a character";
}

}  // namespace

Result<std::string> prepare_pdf_password(std::string_view typed) {
  if (!is_valid_utf8(typed)) return fail("Encrypt PDF: the password is not valid UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UStringPrepProfile, ProfileCloser> profile(usprep_openByType(USPREP_RFC4013_SASLPREP, &status));
  if (U_FAILURE(status)) return fail(fmt::format("Encrypt PDF: SASLprep is unavailable ({})", u_errorName(status)));

  // UTF-16 never needs more units than UTF-8 needs bytes, so this size is enough.
  std::u16string utf16(typed.size(), u'\0');
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, typed.data(), static_cast<int32_t>(typed.size()),
                &status);
  if (U_FAILURE(status)) return fail(fmt::format("Encrypt PDF: the password cannot be read ({})", u_errorName(status)));
  utf16.resize(static_cast<std::size_t>(length));

  std::u16string prepared;
  status = saslprep(profile.get(), utf16, prepared);
  if (status == U_STRINGPREP_PROHIBITED_ERROR) {
    return fail("Encrypt PDF: the password holds " + prohibited_character(profile.get(), typed) +
                ", which SASLprep prohibits");
  }
  if (status == U_STRINGPREP_CHECK_BIDI_ERROR) {
    return fail("Encrypt PDF: the password mixes right-to-left and left-to-right text in a way SASLprep prohibits");
  }
  if (U_FAILURE(status)) return fail(fmt::format("Encrypt PDF: SASLprep failed ({})", u_errorName(status)));

  // A UTF-16 unit becomes at most 3 bytes of UTF-8; a surrogate pair becomes 4 for its two units.
  std::string out(prepared.size() * 3, '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, prepared.data(), static_cast<int32_t>(prepared.size()),
              &status);
  if (U_FAILURE(status)) return fail(fmt::format("Encrypt PDF: the password cannot be written ({})", u_errorName(status)));
  // With 126 ASCII bytes and then a two-byte character, 128 bytes become 127 and half of that
  // character stays.
  out.resize(std::min(static_cast<std::size_t>(length), kPasswordBytes));
  return out;
}

std::int32_t pdf_permissions(const PdfProtection& protection) {
  // The restrictions only clear bits, so they combine. no_print alone gives 0x738 | 0xFFFFF0C0 =
  // 0xFFFFF7F8, or -2056; all three leave 0x200, giving 0xFFFFF2C0, or -3392.
  std::uint32_t bits = 0xF3C;
  if (protection.no_print) bits = 0x738;
  if (protection.no_copy) bits &= 0xF2C;
  if (protection.no_edit) bits &= 0xA14;
  return static_cast<std::int32_t>(bits | 0xFFFFF0C0u);
}

Result<WriterSetup> encrypt_pdf(QPDF& pdf, const PdfProtection& protection) {
  if (!protection.asked()) return fail("Enter a password to protect the PDF with.");
  if (pdf.getTrailer().getKey("/Encrypt").isIndirect()) return fail("The PDF is already encrypted.");
  // qpdf takes passwords as C strings; SASLprep refuses NUL with the other controls.
  const std::string user = TV_TRY(prepare_pdf_password(protection.password.value_or("")));
  const bool restricted = protection.no_print || protection.no_copy || protection.no_edit;
  // asked() saw the typed text: a lone soft hyphen (U+00AD) passes there, yet SASLprep maps it to
  // nothing.
  if (user.empty() && !restricted) return fail("Enter a password to protect the PDF with.");
  std::string owner = user;
  // The owner password lifts the restrictions, so here it must not be the one users are given.
  if (restricted) {
    unsigned char random[24];
    if (RAND_bytes(random, sizeof random) != 1) return fail("Encrypt PDF: random bytes unavailable");
    owner = hex_encode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  }
  // Captured by value, since the function runs after this call's locals are gone.
  return [user, owner, protection](QPDFWriter& writer) {
    const bool edit = !protection.no_edit;
    // These switches give exactly the permission bits of pdf_permissions().
    writer.setR6EncryptionParameters(user.c_str(), owner.c_str(), /*allow_accessibility=*/true,
                                     /*allow_extract=*/!protection.no_copy, /*allow_assemble=*/edit,
                                     /*allow_annotate_and_form=*/edit, /*allow_form_filling=*/edit,
                                     /*allow_modify_other=*/edit,
                                     protection.no_print ? qpdf_r3p_none : qpdf_r3p_full,
                                     /*encrypt_metadata_aes=*/true);
  };
}

}  // namespace torvane
