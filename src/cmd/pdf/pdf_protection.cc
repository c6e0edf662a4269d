#include "cmd/pdf/pdf_protection.h"

#include <openssl/rand.h>

#include "util/hex.h"

namespace torvane {

std::int32_t pdf_permissions(const PdfProtection& protection) {
  std::uint32_t bits = 0xF3C;
  if (protection.no_print) bits = 0x738;
  if (protection.no_copy) bits &= 0xF2C;
  if (protection.no_edit) bits &= 0xA14;
  return static_cast<std::int32_t>(bits | 0xFFFFF0C0u);
}

Result<WriterSetup> encrypt_pdf(QPDF& pdf, const PdfProtection& protection) {
  if (!protection.asked()) return fail("Enter a password to protect the PDF with.");
  if (pdf.getTrailer().getKey("/Encrypt").isIndirect()) return fail("The PDF is already encrypted.");
  const std::string user = protection.password.value_or("");
  // qpdf takes passwords as C strings: a NUL would cut the password short without a word.
  if (user.find('\0') != std::string::npos) return fail("Encrypt PDF: the password holds a NUL character");
  const bool restricted = protection.no_print || protection.no_copy || protection.no_edit;
  std::string owner = user;
  if (restricted) {
    unsigned char random[24];
    if (RAND_bytes(random, sizeof random) != 1) return fail("Encrypt PDF: random bytes unavailable");
    owner = hex_encode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  }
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
