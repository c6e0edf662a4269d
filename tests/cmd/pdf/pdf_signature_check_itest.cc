// Signatures from real signers (this program, openssl cms, poppler's pdfsig) checked by the
// reader, with each fault the checks name.
#include "cmd/pdf/pdf_signature_check.h"
#include "cmd/pdf/byte_range_scan.h"
#include "cmd/pdf/pdf_signature_dicts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>

#include "cmd/pdf/cms_signature.h"
#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_fixture.h"
#include "cmd/pdf/pdf_signing.h"
#include "lib/access/checked_path_fixture.h"
#include "lib/access/user_file.h"
#include "lib/x509/der.h"
#include "support/command_output.h"
#include "support/driver.h"

namespace torvane {
namespace {

using namespace testing;

// Every command here is expected to succeed, so a non-zero exit fails the test with the command
// and its output.
std::string run(const std::string& command) {
  CommandRun ran = run_command(command + " 2>&1");
  EXPECT_EQ(ran.status, 0) << command << "\n" << ran.out;
  return std::move(ran.out);
}

// Each test starts from a freshly signed file whose placeholder can be refilled with somebody
// else's signature. That works because ranges.bin holds exactly the bytes our own signature
// covers, so openssl can sign the same content.
class SignatureCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = shell_quote(dir_.path().string());
    // Two unrelated self-signed identities: the first signs, the second only supplies a
    // certificate that does not fit the signature.
    run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj /CN=Outside -days 30"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other-key.pem -out other.pem -subj /CN=Other -days 30");
    auto signed_pdf = prepare_and_sign_pdf(one_page_pdf(), {}, PdfSigner{signer().identity, "Approved", "", ""}, {});
    // Fatal, since everything below takes the signed file apart.
    ASSERT_TRUE(signed_pdf) << signed_pdf.error().message;
    ours_ = *signed_pdf;
    parts_ = signed_parts(ours_);
    write_file(dir_ / "ranges.bin", parts_.ranges);
  }
  // Shared by all the tests of the fixture, so the certificate they compare against is the same
  // one throughout.
  static const TestSigner& signer() {
    static const TestSigner s = make_signer(ec_key());
    return s;
  }
  ByteRange range() const { return {0, parts_.a, parts_.b, parts_.c}; }

  // Our file with /Contents holding `der` instead of our own signature.
  std::string with_contents(const std::string& der) const {
    std::string file = ours_;
    std::string hex = hex_upper(der);
    // The hex is padded with zeros to the placeholder's full width, which is b - a less the two
    // angle brackets; a=100 and b=110 leave 8 digits for 4 bytes. File length and byte range
    // therefore stay true. A signature longer than the placeholder would be cut short here.
    hex.resize(parts_.b - parts_.a - 2, '0');
    file.replace(parts_.a + 1, hex.size(), hex);
    return file;
  }
  // Our file with an update appended that rewrites the signature dictionary with another time
  // and reason.
  std::string with_forged_update() const {
    const auto sig_at = ours_.find("/Type /Sig");
    const auto obj_at = ours_.rfind(" 0 obj", sig_at);
    // The object number is the text between the preceding newline and " 0 obj", so "\n7 0 obj"
    // yields "7".
    const auto number = ours_.substr(ours_.rfind('\n', obj_at) + 1, obj_at - ours_.rfind('\n', obj_at) - 1);
    const auto root_at = ours_.rfind("/Root ");
    const std::string root = ours_.substr(root_at + 6, ours_.find(' ', root_at + 6) - root_at - 6);
    const auto size_at = ours_.rfind("/Size ");
    const std::string size = ours_.substr(size_at + 6, ours_.find_first_of(" />", size_at + 6) - size_at - 6);
    // 10 is the length of "startxref" plus its newline, which leads to the offset of the current
    // cross-reference section.
    const auto prev_at = ours_.rfind("startxref") + 10;
    const std::string prev = ours_.substr(prev_at, ours_.find('\n', prev_at) - prev_at);
    std::string updated = ours_;
    const std::size_t object_offset = updated.size();
    // The forged dictionary reuses the object's number and repeats the same byte range, so only
    // the time, the reason and the contents differ from the signed one.
    updated += number + " 0 obj\n<< /Type /Sig /ByteRange [0 " + std::to_string(parts_.a) + " " + std::to_string(parts_.b) +
               " " + std::to_string(parts_.c) + "] /Contents <00> /M (D:20000101000000Z) /Reason (Forged) >>\nendobj\n";
    const std::size_t xref_offset = updated.size();
    char entry[32];
    // A cross-reference entry must be exactly 20 bytes, hence the ten-digit offset and the space
    // before the newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", object_offset);
    // /Prev chains to the old section, so every object but the rewritten one still resolves to its
    // signed version. Nothing before this point is touched, which keeps the original signature
    // intact.
    updated += "xref\n0 1\n0000000000 65535 f \n" + number + " 1\n" + entry + "trailer\n<< /Size " + size + " /Root " +
               root + " 0 R /Prev " + prev + " >>\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
    return updated;
  }
  // Makes a detached signature over ranges.bin; -binary stops openssl from converting line
  // endings, which would change the digest. sig.der is overwritten by each call, so it is read
  // back at once.
  std::string openssl_signature(const std::string& options) {
    run("cd " + shell_quote(dir_.path().string()) +
        " && openssl cms -sign -binary -outform DER -in ranges.bin -signer cert.pem -inkey key.pem -out sig.der " + options);
    return read_file(dir_ / "sig.der");
  }
  std::string changed_in_range(std::string file) const {
    // The page text lies before the signature and is replaced by a letter of the same size, so the
    // digest changes while every offset holds.
    const auto at = file.find("Hello");
    file[at] = 'J';
    return file;
  }

  TempDir dir_;
  std::string ours_;
  SignedParts parts_;
};

TEST_F(SignatureCheckTest, SignersAndTheirFaults) {
  const std::string outside_cert = read_file(dir_ / "cert.pem");
  // The files are built by functions, so the openssl commands run inside the case that needs them.
  // The same change is reported in two ways: with signed attributes the stored digest no longer
  // matches, which proves a change, while without them the signature covers the content directly
  // and a failure can't be told from a wrong certificate. `with_facts` is false for the valid,
  // malformed and unsupported cases.
  const struct {
    std::string name;
    std::function<std::string()> file;
    std::optional<std::string_view> problem;
    bool with_facts;
  } cases[] = {
      {"ours", [&] { return ours_; }, std::nullopt, false},
      {"openssl, signed attributes", [&] { return with_contents(openssl_signature("-md sha256")); }, std::nullopt, false},
      {"openssl, indefinite lengths", [&] { return with_contents(openssl_signature("-md sha256 -stream")); }, std::nullopt, false},
      {"openssl, key identifier", [&] { return with_contents(openssl_signature("-md sha256 -keyid")); }, std::nullopt, false},
      {"openssl, no attributes", [&] { return with_contents(openssl_signature("-md sha256 -noattr")); }, std::nullopt, false},
      {"openssl, SHA-1", [&] { return with_contents(openssl_signature("-md sha1")); }, kHashAlgorithmProblem, true},
      {"changed, with attributes", [&] { return changed_in_range(ours_); }, kChangedProblem, true},
      {"changed, no attributes", [&] { return changed_in_range(with_contents(openssl_signature("-md sha256 -noattr"))); },
       kCertificateMismatchProblem, true},
      {"no certificates", [&] { return with_contents(openssl_signature("-md sha256 -nocerts")); }, kNoCertificateProblem, true},
      {"another certificate only", [&] { return with_contents(openssl_signature("-md sha256 -nocerts -certfile other.pem")); },
       kCertificateMismatchProblem, true},
      {"id-data content",
       [&] {
         // A well-formed wrapper of the wrong content type, which has to be told apart from
         // malformed data.
         return with_contents(der::encode(0x30, std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11) +
                                                der::encode(0xa0, der::encode(0x04, "data"))));
       },
       kUnsupportedFormatProblem, false},
      {"odd hex digits",
       [&] {
         std::string file = ours_;
         // b - 1 is the closing bracket, so this blanks the last digit and leaves an odd number of
         // them.
         file[parts_.b - 2] = ' ';
         return file;
       },
       kMalformedProblem, false},
      {"not a ContentInfo", [&] { return with_contents("\x04\x02hi"); }, kMalformedProblem, false},
      {"white space in the hex",
       [&] {
         std::string file = ours_;
         // Replaces the four padding digits before the bracket, b - 5 to b - 2. An even count
         // remains, and white space between digits is skipped.
         file.replace(parts_.b - 5, 4, "\r\n \t");
         return file;
       },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.file();
    // Confirms that the case changed no offsets before the signature itself is judged.
    ASSERT_EQ(find_byte_ranges(file), std::vector<ByteRange>{range()});
    auto check = check_signature_range(file, range());
    EXPECT_EQ(check.problem, c.problem);
    EXPECT_EQ(check.with_facts, c.with_facts);
    if (!c.problem) {
      ASSERT_FALSE(check.chain.empty());
      const bool own = c.name == "ours" || c.name == "white space in the hex";
      // Only our own certificate is known here byte for byte. For the others the leaf just has to
      // decode again to the same bytes, and the subject below tells whose it is.
      EXPECT_EQ(check.chain.front().der(), own ? signer().chain_der.front() : decode_certificate_der(
                                                                                  check.chain.front().der())->der());
      if (!own) {
        EXPECT_EQ(name_attribute(check.chain.front().subject(), oid::kCommonName.dotted), "Outside");
      }
    }
  }
  // The placeholder that was never filled, and a range past the end of the file.
  EXPECT_EQ(check_signature_range(ours_, {0, 9999999999, 9999999999, 9999999999}).problem, kRangeMismatchProblem);
  // One byte too many at the end is refused, and so is a range that starts at 1 and leaves the
  // first byte unsigned.
  EXPECT_EQ(check_signature_range(ours_, {0, parts_.a, parts_.b, parts_.c + 1}).problem, kRangeMismatchProblem);
  EXPECT_EQ(check_signature_range(ours_, {1, parts_.a, parts_.b, parts_.c}).problem, kRangeMismatchProblem);
}

TEST_F(SignatureCheckTest, FactsComeFromTheSignedRevision) {
  auto facts = signed_revision_facts(ours_, range());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->reason, "Approved");
  ASSERT_TRUE(facts->signed_at);

  // An update appended after signing rewrites the signature dictionary with another time and
  // reason; the signed revision still answers, and the range no longer reaches the end.
  const std::string updated = with_forged_update();
  // The whole file as a reader sees it now holds the forged facts...
  auto latest = read_signature_dictionaries(updated);
  // This guards the test's own setup: if the update did not take effect, the checks on the signed
  // revision below would pass for nothing.
  ASSERT_FALSE(latest.empty());
  EXPECT_EQ(latest.front().reason, "Forged");
  // ...but the range's own revision does not.
  ASSERT_EQ(find_byte_ranges(updated), std::vector<ByteRange>{range()});
  // The update repeats the same four numbers, and the scan still gives a single range.
  auto kept = signed_revision_facts(updated, range());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reason, "Approved");
  EXPECT_EQ(kept->signed_at, facts->signed_at);
  EXPECT_FALSE(check_signature_range(updated, range()).problem);
  // The check above reports no problem for an extended file, so comparing b + c with the file size
  // is what reveals the added bytes.
  EXPECT_LT(parts_.b + parts_.c, updated.size());
}

TEST_F(SignatureCheckTest, FactsReadFromTheFileAreThoseOfItsBytes) {
  // Ours, and ours with an update that rewrites the dictionary (the revision's own answers).
  for (const std::string& file : {ours_, with_forged_update()}) {
    write_file(dir_ / "check.pdf", file);
    ByteRangeScanner scanner;
    // The name offsets are asked for further down, after the whole file has been fed and finish()
    // called.
    scanner.feed(file);
    const auto ranges = scanner.finish();
    ASSERT_EQ(ranges, std::vector<ByteRange>{range()});
    auto opened = UserFile::open_checked(checked(dir_ / "check.pdf"));
    ASSERT_TRUE(opened);
    // The in-memory reading is the reference that the reading from the opened file has to match.
    const auto held = signed_revision_facts(file, range());
    ASSERT_TRUE(held);
    // With the names' offsets only their objects are parsed; without them, every object.
    for (const auto& offsets : {scanner.name_offsets(), std::optional<std::vector<std::uint64_t>>{}}) {
      const auto read = signed_revision_facts(*opened, file.size(), range(), offsets);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->reason, held->reason);
      EXPECT_EQ(read->signed_at, held->signed_at);
      EXPECT_EQ(read->byte_range, held->byte_range);
    }
  }
  // A range whose revision is not a PDF, or that runs past the end, has none.
  write_file(dir_ / "check.pdf", ours_);
  // Opened again after the rewrite, because the loop left the updated version under this name.
  auto opened = UserFile::open_checked(checked(dir_ / "check.pdf"));
  ASSERT_TRUE(opened);
  // This revision would end at 2 + 3 = 5 bytes, too short to be a PDF.
  EXPECT_FALSE(signed_revision_facts(*opened, ours_.size(), {0, 1, 2, 3}, std::vector<std::uint64_t>{}));
  EXPECT_FALSE(signed_revision_facts(*opened, ours_.size(), {0, parts_.a, parts_.b, parts_.c + 1}, std::nullopt));
}

TEST_F(SignatureCheckTest, APdfsigSignatureReads) {
  const std::string d = shell_quote(dir_.path().string());
  write_file(dir_ / "plain.pdf", one_page_pdf());
  // The key goes from PEM through PKCS#12 into an NSS database, the form pdfsig signs from. The
  // name given at export becomes the nickname that -nick looks up, so the two must agree.
  run("cd " + d + " && openssl pkcs12 -export -inkey key.pem -in cert.pem -name signer -out id.p12 -passout pass:pw"
      " && mkdir nss && certutil -N -d sql:nss --empty-password && pk12util -i id.p12 -d sql:nss -W pw"
      " && pdfsig -add-signature -nssdir sql:nss -nick signer -reason Checked plain.pdf by-pdfsig.pdf");
  const std::string file = read_file(dir_ / "by-pdfsig.pdf");
  auto ranges = find_byte_ranges(file);
  // Fatal, because the only range is used right after.
  ASSERT_EQ(ranges.size(), 1u);
  auto check = check_signature_range(file, ranges.front());
  EXPECT_EQ(check.problem, std::nullopt);
  ASSERT_FALSE(check.chain.empty());
  EXPECT_EQ(name_attribute(check.chain.front().subject(), oid::kCommonName.dotted), "Outside");
  auto facts = signed_revision_facts(file, ranges.front());
  ASSERT_TRUE(facts);
  // The reason given on pdfsig's command line is read back, so the facts do not depend on how this
  // program lays out its own dictionary.
  EXPECT_EQ(facts->reason, "Checked");
}

}  // namespace
}  // namespace torvane
