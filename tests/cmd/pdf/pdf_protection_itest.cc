// Protection read back by qpdf and poppler: the permission value, which password opens the
// file with which rights, and the signature still valid under encryption.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#include "cmd/pdf/pdf_fixture.h"
#include "cmd/pdf/pdf_signing.h"
#include "support/command_output.h"
#include "support/driver.h"

namespace torvane {
namespace {

using namespace testing;

// Runs a shell command with stderr folded into the returned text, so a failure message can be
// streamed into the assertion. The exit status is handed back and not asserted here, because
// several tests expect qpdf to fail; without `status` it is dropped.
std::string run(const std::string& command, int* status = nullptr) {
  CommandRun ran = run_command(command + " 2>&1");
  if (status) *status = ran.status;
  return std::move(ran.out);
}

class PdfProtectionTest : public ::testing::Test {
 protected:
  // Signs and encrypts `input`, writes it to `name` in the test's directory and returns that path.
  // The signer is static, so all the tests share one RSA key and certificate. A failed signing is
  // recorded but does not stop the test: an empty file is written, and the tools then fail on it
  // too.
  std::string protect(const PdfProtection& protection, const std::string& name, const std::string& input = one_page_pdf()) {
    static const TestSigner signer = make_signer(rsa_key(2048));
    auto signed_pdf = prepare_and_sign_pdf(input, {}, PdfSigner{signer.identity, "", "", ""}, protection);
    EXPECT_TRUE(signed_pdf) << signed_pdf.error().message;
    const auto path = dir_ / name;
    write_file(path, signed_pdf.value_or(""));
    // pdfsig_report() imports this file, so protect() has to run before it in each test. Writing
    // it once is enough because the signer never changes.
    if (!std::filesystem::exists(dir_ / "cert.pem")) write_file(dir_ / "cert.pem", pem_certificate(signer.chain_der.front()));
    return path.string();
  }
  // pdfsig's report on `file`, opened with `option`, the signer's certificate trusted.
  std::string pdfsig_report(const std::string& file, const std::string& option) {
    // The certificate database is built on the first report of a test and reused by later ones,
    // since a second `certutil -N` on the same directory is not needed.
    const std::string nss = shell_quote((dir_ / "nss").string());
    if (!std::filesystem::exists(dir_ / "nss")) {
      run("mkdir -p " + nss + " && certutil -N -d sql:" + nss + " --empty-password && certutil -A -d sql:" + nss +
          " -n s -t CT,C,C -i " + shell_quote((dir_ / "cert.pem").string()));
    }
    // `option` is pasted in as it stands, so a caller passing one must end it with a space, as in
    // "-upw pw ".
    return run("pdfsig -nssdir sql:" + nss + " " + option + shell_quote(file));
  }
  TempDir dir_;
};

// Each restriction clears its own bits from -4, the value that grants everything. No printing
// takes off 4 + 2048 (-2056), no copying 16 (-20), and no editing 8 + 32 + 256 + 1024 = 1320
// (-1324). They add up: all three give -4 - 2052 - 16 - 1320 = -3392. The bit for 512 stays set
// throughout.
TEST_F(PdfProtectionTest, PermissionValuesAsQpdfReadsThem) {
  const struct {
    bool no_print, no_copy, no_edit;
    int p;
  } cases[] = {
      {false, false, false, -4}, {false, false, true, -1324}, {false, true, false, -20},
      {false, true, true, -1340}, {true, false, false, -2056}, {true, false, true, -3376},
      {true, true, false, -2072}, {true, true, true, -3392},
  };
  for (const auto& c : cases) {
    const PdfProtection protection{std::string("pw"), c.no_print, c.no_copy, c.no_edit};
    EXPECT_EQ(pdf_permissions(protection), c.p);
    const std::string path = protect(protection, "p.pdf");
    int status = 0;
    const std::string shown = run("qpdf --password=pw --show-encryption " + shell_quote(path), &status);
    EXPECT_EQ(status, 0) << shown;
    // The newline after the number is needed: without it the expected "P = -20" would also match
    // -2056 and -2072.
    EXPECT_NE(shown.find("R = 6\nP = " + std::to_string(c.p) + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("stream encryption method: AESv3"), std::string::npos) << shown;
  }
}

TEST_F(PdfProtectionTest, WhoOpensTheFileAndWithWhichRights) {
  // A password alone: it opens the file with every right (the owner password is the same).
  const std::string password_only = protect({std::string("s3cret"), false, false, false}, "password.pdf");
  int status = 0;
  // With no --password qpdf tries the empty one, so a non-zero status shows that the user password
  // is not empty.
  run("qpdf --check " + shell_quote(password_only), &status);
  EXPECT_NE(status, 0) << "opened without the password";
  const std::string owner = run("qpdf --password=s3cret --show-encryption " + shell_quote(password_only));
  EXPECT_NE(owner.find("Supplied password is owner password"), std::string::npos) << owner;

  // Restrictions alone: no password is asked, the restrictions show.
  const std::string restricted = protect({std::nullopt, true, true, false}, "restricted.pdf");
  // No password is given here either, and it works because the user password is empty when only
  // restrictions are asked for. The two flags set are printing and copying, so changes and notes
  // still read as allowed.
  const std::string info = run("pdfinfo " + shell_quote(restricted));
  EXPECT_NE(info.find("Encrypted:       yes (print:no copy:no change:yes addNotes:yes algorithm:AES-256)"),
            std::string::npos)
      << info;
  // Opening with the empty password must give user rights, since qpdf would report owner rights if
  // the owner password were empty as well, and the restrictions would then bind nobody.
  const std::string user = run("qpdf --show-encryption " + shell_quote(restricted));
  EXPECT_NE(user.find("Supplied password is user password"), std::string::npos) << user;

  // The signature stays valid under encryption.
  for (const auto& [file, option] : {std::pair{password_only, std::string("-upw s3cret ")}, std::pair{restricted, std::string()}}) {
    // pdfsig needs the password to read the first file and none for the second. "Total document
    // signed" adds that the byte range reaches the end of the file, which validity alone does not
    // say.
    const std::string report = pdfsig_report(file, option);
    EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
    EXPECT_NE(report.find("Total document signed"), std::string::npos) << report;
  }
}

// A file whose cross-reference section is a stream keeps one under protection, and the stream
// stays readable: qpdf and pdfsig open the file with the password.
TEST_F(PdfProtectionTest, ACrossReferenceStreamIsKeptUnderProtection) {
  // one_page_pdf() writes a classic table, so qpdf converts it: object streams can only be indexed
  // by a cross-reference stream.
  write_file(dir_ / "table.pdf", one_page_pdf());
  int status = 0;
  const std::string made = run("qpdf --object-streams=generate " + shell_quote((dir_ / "table.pdf").string()) + " " +
                               shell_quote((dir_ / "streams.pdf").string()), &status);
  // Fatal, because the next step reads the file this command makes.
  ASSERT_EQ(status, 0) << made;
  const std::string path = protect({std::string("pw"), false, false, false}, "protected.pdf", read_file(dir_ / "streams.pdf"));
  // For a file with a cross-reference stream the trailer is that stream's dictionary, which is why
  // /Type /XRef appears in it beside /Encrypt.
  const std::string trailer = run("qpdf --password=pw --show-object=trailer " + shell_quote(path), &status);
  EXPECT_EQ(status, 0) << trailer;
  EXPECT_NE(trailer.find("/Type /XRef"), std::string::npos) << trailer;
  EXPECT_NE(trailer.find("/Encrypt"), std::string::npos) << trailer;
  const std::string checked = run("qpdf --password=pw --check " + shell_quote(path), &status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_NE(checked.find("No syntax or stream encoding errors found"), std::string::npos) << checked;
  const std::string report = pdfsig_report(path, "-upw pw ");
  EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
  EXPECT_NE(report.find("Total document signed"), std::string::npos) << report;
}

TEST_F(PdfProtectionTest, RefusedOptionsAndInputs) {
  auto signer = make_signer(ec_key());
  QPDF pdf;
  const std::string plain = one_page_pdf();
  pdf.setSuppressWarnings(true);
  // qpdf reads from this buffer instead of copying it, so `plain` must stay unchanged while `pdf`
  // is in use.
  pdf.processMemoryFile("plain", plain.data(), plain.size());
  // An empty password with no restriction leaves nothing to protect with, so it is an error and
  // not a silent pass-through.
  auto nothing = encrypt_pdf(pdf, PdfProtection{std::string(""), false, false, false});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "Enter a password to protect the PDF with.");

  // An input protected already is refused before anything is added.
  const std::string path = protect({std::nullopt, false, true, false}, "once.pdf");
  const std::string once = read_file(path);
  // The message depends on which step meets the encryption first: with no edits it is the signing
  // one, with a title to set it is the one about the PDF being encrypted already.
  for (const auto& edits : {PdfEdits{}, PdfEdits{{}, Properties{"Title", "", "", ""}}}) {
    auto twice = prepare_and_sign_pdf(once, edits, PdfSigner{signer.identity, "", "", ""}, {std::string("pw"), false, false, false});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, edits.empty() ? "Encrypted PDFs can't be signed." : "The PDF is already encrypted.");
  }
}

// Repeats `piece` `n` times; `n` counts pieces and not bytes, so a two-byte letter 64 times is 128
// bytes.
std::string times(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// qpdf hashes what it is given, cut to 127 bytes where the byte count falls, and does no
// SASLprep: a typed password that preparing leaves as it is opens the file as typed, one that
// preparing changes opens only in the prepared form (RFC 4013's own examples).
TEST_F(PdfProtectionTest, QpdfOpensTheFileWithThePasswordAsTyped) {
  // The long entries straddle the 127-byte cut. 64 two-byte letters are 128 bytes and 43
  // three-byte letters 129, so the cut falls inside the last letter. The final entry fixes the
  // order of steps: 70 letters of three bytes prepare to 140 bytes of "IX" and are then cut to
  // 127, whereas cutting first would keep only 42 whole letters.
  const struct {
    const char* name;
    std::string typed;
    std::string prepared;  // empty: the typed text
    bool no_print;
  } cases[] = {
      {"one byte", "k", "", false},
      {"127 bytes", times("k", 127), "", false},
      {"128 bytes, two-byte letters", times("\xC3\xA4", 64), "", false},
      {"200 bytes", times("k", 200), "", false},
      {"200 bytes, restricted", times("k", 200), "", true},
      {"129 bytes of a three-byte letter", times("\xE2\x82\xAC", 43), "", false},
      {"a no-break space is a space", "pass\xC2\xA0word", "pass word", false},
      {"a soft hyphen goes", "I\xC2\xADX", "IX", false},
      {"compatibility forms are folded", "\xE2\x85\xA8 \xC2\xAA", "IX a", false},
      {"prepared, then cut", times("\xE2\x85\xA8", 70), times("IX", 70), true},
  };
  for (const auto& c : cases) {
    const std::string path = protect({c.typed, c.no_print, false, false}, "t.pdf");
    const std::string opens = c.prepared.empty() ? c.typed : c.prepared;
    int status = 0;
    const std::string checked = run("qpdf --password=" + shell_quote(opens) + " --check " + shell_quote(path), &status);
    EXPECT_EQ(status, 0) << c.name << "\n" << checked;
    EXPECT_NE(checked.find("No syntax or stream encoding errors found"), std::string::npos) << c.name << "\n" << checked;
    // The owner password is the same prepared bytes unless restrictions ask for another.
    const std::string shown = run("qpdf --password=" + shell_quote(opens) + " --show-encryption " + shell_quote(path));
    EXPECT_NE(shown.find(c.no_print ? "Supplied password is user password" : "Supplied password is owner password"),
              std::string::npos)
        << c.name << "\n" << shown;
    // Half must stay below the cut to be a different password: 200 bytes give 100. An entry that
    // prepares to 254 bytes or more would break this check, as its half would be cut to the same
    // 127 bytes. For "k" the half is the empty password.
    run("qpdf --password=" + shell_quote(opens.substr(0, opens.size() / 2)) + " --check " + shell_quote(path), &status);
    EXPECT_NE(status, 0) << c.name << ": half the password opened it";
    if (!c.prepared.empty()) {
      run("qpdf --password=" + shell_quote(c.typed) + " --check " + shell_quote(path), &status);
      EXPECT_NE(status, 0) << c.name << ": the unprepared text opened it";
    }
  }
}

TEST_F(PdfProtectionTest, PasswordsThatSaslprepRefusesAreRefused) {
  // NUL needs the explicit length or the string would end at "a". The right-to-left literal is
  // split because "\xA7" followed directly by 1 would be read as one longer hex escape. The
  // private-use entry also sets a restriction, showing that restrictions do not excuse a
  // prohibited character.
  const struct {
    const char* name;
    std::string typed;
    bool no_copy;
    std::string message;
  } cases[] = {
      {"a control character", "pw\x07x", false, "Encrypt PDF: the password holds U+0007, which SASLprep prohibits"},
      {"NUL", std::string("a\0b", 3), false, "Encrypt PDF: the password holds U+0000, which SASLprep prohibits"},
      {"a private-use character", "x\xEE\x80\x80", true, "Encrypt PDF: the password holds U+E000, which SASLprep prohibits"},
      {"a non-character outside the BMP", "x\xF3\xBF\xBF\xBE", false,
       "Encrypt PDF: the password holds U+FFFFE, which SASLprep prohibits"},
      {"right-to-left text ending in a digit", "\xD8\xA7" "1", false,
       "Encrypt PDF: the password mixes right-to-left and left-to-right text in a way SASLprep prohibits"},
      {"nothing left once prepared", "\xC2\xAD", false, "Enter a password to protect the PDF with."},
  };
  auto signer = make_signer(ec_key());
  for (const auto& c : cases) {
    // The whole signing call is used, so these are the messages that come out of it and not just
    // those of the preparing step.
    auto result = prepare_and_sign_pdf(one_page_pdf(), {}, PdfSigner{signer.identity, "", "", ""},
                                       {c.typed, false, c.no_copy, false});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  // Only a password is prepared: restrictions without one still protect.
  auto restricted = prepare_and_sign_pdf(one_page_pdf(), {}, PdfSigner{signer.identity, "", "", ""},
                                         {std::string("\xC2\xAD"), false, true, false});
  // The soft hyphen prepares to nothing, as in the table's last entry, but here copying is
  // restricted, so there is still something to protect.
  EXPECT_TRUE(restricted) << restricted.error().message;
}

}  // namespace
}  // namespace torvane
