/*
 * Checks what verification reports for signatures made by the real fill step over a hand-written
 * dictionary. The reports keep apart whether the signed bytes are unchanged, whether they reach
 * the end of the file, and whether the signer is trusted at the relevant time. That time is the
 * signature's own /M if it has one, otherwise the current time passed in, so fixed times keep the
 * results the same on any day. The JSON form is compared as exact text.
 */
#include "cmd/pdf/pdf_signature_verify.h"

#include <gtest/gtest.h>

#include "cmd/pdf/cms_signature.h"
#include "cmd/pdf/pdf_fixture.h"

namespace torvane {
namespace {

using namespace testing;

constexpr std::uint64_t kJune2020 = 1590969600;  // 2020-06-01T00:00:00Z
constexpr std::uint64_t kToday = 1797000000;     // 2026

// A one-page file with a signature dictionary written by hand (so /M can be any time), filled
// by the real fill.
std::string signed_by_hand(const SigningIdentity& identity, const std::string& extra_entries) {
  // kContentsPlaceholderSize counts the angle brackets too, hence two fewer zeros. The extra
  // entries must be in place before the fill, because the signature covers them and a later edit
  // would break it.
  const std::string placeholder = "<" + std::string(kContentsPlaceholderSize - 2, '0') + ">";
  const std::string file = one_page_pdf("/AcroForm << /Fields [6 0 R] /SigFlags 3 >>", "/Annots [6 0 R]",
                                        {{5, "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached "
                                             "/ByteRange [0 9999999999 9999999999 9999999999] /Contents " +
                                                 placeholder + " " + extra_entries + " >>"},
                                         {6, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (S) /V 5 0 R "
                                             "/Rect [0 0 0 0] /P 3 0 R >>"}});
  return fill_signature_placeholder(file, object_offset(file, 5), identity).value();
}

TrustedCert trusted_entry(const TestSigner& signer) {
  const Certificate& certificate = signer.identity->chain.front();
  // The label differs from the certificate's common name, "Test Signer", which is what the report
  // must show as the signer's name.
  return TrustedCert{"Signer", certificate_key_id(certificate), certificate.text(), false, 0};
}

TEST(VerifyPdfBytes, TrustTimeAndTheOwnIdentity) {
  CertOptions options;
  // The certificate is valid during 2020 only. With /M at 02:00 on 1 June, offset +02'00', the
  // check falls on midnight UTC of that day and passes; without /M it falls on kToday, after the
  // end, and fails even for a trusted signer.
  options.not_before = "20200101000000Z";
  options.not_after = "20210101000000Z";
  const TestSigner signer = make_signer(ec_key(), options);
  const std::string dated = signed_by_hand(*signer.identity, "/M (D:20200601020000+02'00') /Reason (Checked)");
  const std::string undated = signed_by_hand(*signer.identity, "");
  const std::string key_id = certificate_key_id(signer.identity->chain.front());
  const struct {
    std::string name;
    const std::string* file;
    std::vector<TrustedCert> trusted;
    // The key id of the user's own certificate. A match gives "you" without an entry in the
    // trusted list and without an expiry problem.
    std::optional<std::string> own;
    std::optional<std::string> trusted_word;
    std::optional<std::string> problem;
    bool can_trust;
  } cases[] = {
      {"not trusted yet", &dated, {}, std::nullopt, std::nullopt, std::string(kNotTrustedYetProblem), true},
      {"trusted, valid at /M", &dated, {trusted_entry(signer)}, std::nullopt, "signer", std::nullopt, false},
      {"trusted, no /M: checked today", &undated, {trusted_entry(signer)}, std::nullopt, std::nullopt,
       std::string(kExpiredProblem), false},
      {"own identity, even expired", &undated, {}, key_id, "you", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reports = verify_pdf_bytes(*c.file, c.trusted, c.own, kToday);
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = reports.front();
    EXPECT_TRUE(report.intact);
    EXPECT_TRUE(report.covers_whole_file);
    ASSERT_TRUE(report.signer);
    EXPECT_EQ(report.signer->name, "Test Signer");
    EXPECT_EQ(report.trusted, c.trusted_word);
    EXPECT_EQ(report.problem, c.problem);
    EXPECT_EQ(report.can_trust, c.can_trust);
    // Compares addresses, which works because each row points at one of the two strings above.
    if (c.file == &dated) {
      EXPECT_EQ(report.signed_at, kJune2020);
      EXPECT_EQ(report.reason, "Checked");
    } else {
      // The current time stands in for the validity check alone and must not be reported as the
      // signing time.
      EXPECT_EQ(report.signed_at, std::nullopt);
    }
  }

  // Bytes appended after signing: still intact, no longer the whole file.
  auto appended = verify_pdf_bytes(dated + "\n% later\n", {}, std::nullopt, kToday);
  ASSERT_EQ(appended.size(), 1u);
  // Intact speaks for the bytes inside the range; the added line lies beyond them and so changes
  // just the coverage.
  EXPECT_TRUE(appended.front().intact);
  EXPECT_FALSE(appended.front().covers_whole_file);
  EXPECT_EQ(appended.front().signed_at, kJune2020);
}

TEST(VerifyPdfBytes, ReportsAsJson) {
  EXPECT_EQ(serialize_pdf_signature_reports({}), "[]");
  EXPECT_TRUE(verify_pdf_bytes("not a PDF at all", {}, std::nullopt, kToday).empty());

  // A placeholder never filled gives the bare report; the same range twice gives one.
  const std::string unfilled = "%PDF-1.7\n/ByteRange [0 9999999999 9999999999 9999999999]\n"
                               "/ByteRange [0 9999999999 9999999999 9999999999]\n";
  // The ten-digit placeholder numbers are still a well-formed array, so the range is found and
  // reported as a mismatch with this short file rather than skipped.
  auto bare = verify_pdf_bytes(unfilled, {}, std::nullopt, kToday);
  EXPECT_EQ(serialize_pdf_signature_reports(bare),
            R"([{"intact":false,"covers_whole_file":false,"signer":null,"signed_at":null,"reason":null,)"
            R"("trusted":null,"problem":"The signature's byte range doesn't match the file.","can_trust":false}])");

  const TestSigner signer = make_signer(ec_key());
  auto reports = verify_pdf_bytes(signed_by_hand(*signer.identity, "/M (D:20200601000000Z)"), {}, std::nullopt, kToday);
  ASSERT_EQ(reports.size(), 1u);
  const Certificate& certificate = signer.identity->chain.front();
  // The fingerprint and certificate text are spliced in as they are, so this comparison relies on
  // neither needing a JSON escape. The dictionary has no /Reason, which gives null.
  EXPECT_EQ(serialize_pdf_signature_reports(reports),
            R"([{"intact":true,"covers_whole_file":true,"signer":{"name":"Test Signer","fingerprint":")" +
                certificate_fingerprint(certificate) + R"(","cert":")" + certificate.text() +
                R"("},"signed_at":1590969600,"reason":null,"trusted":null,)"
                R"("problem":"Signed with a certificate you haven't trusted yet.","can_trust":true}])");
}

}  // namespace
}  // namespace torvane
