// The PDF commands through the headless driver, with the signed files checked by outside
// verifiers: qpdf, openssl cms and poppler's pdfsig over an NSS database made here.
#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

#include "cmd/pdf/pdf_fixture.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_signature_check.h"
#include "cmd/pdf/pdf_signing.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The parentheses make 2>&1 cover every command of a chain, so a failing step's message lands in
// the output whichever step it was. The && after cd keeps the command from running in the wrong
// folder when dir is missing.
CommandRun sh(const fs::path& dir, const std::string& command) {
  return run_command("cd " + shell_quote(dir.string()) + " && (" + command + ") 2>&1");
}

// A failure is recorded with EXPECT and the output is still returned, so the test goes on. Callers
// that search the output then fail a second time, with the tool's own message already printed.
std::string must(const fs::path& dir, const std::string& command) {
  auto result = sh(dir, command);
  EXPECT_EQ(result.status, 0) << command << "\n" << result.out;
  return result.out;
}

// Adds the surrounding quotes as well as the escapes, so callers splice the result straight after
// a key and its colon in a hand-written command line.
std::string quoted(const std::string& text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

// Everything a test touches lies under root_: home/docs for documents, app beside it. Each drive
// call passes the same env(), so an identity made by one call serves the later ones, while a new
// test starts without any.
class PdfCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(docs());
    fs::create_directories(root_ / "app");
  }
  fs::path docs() const { return root_ / "home" / "docs"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    // Both HOME and APPDATA point into root_, which keeps the program's settings and identities
    // apart from those of the user running the tests.
    return {{"HOME", (root_ / "home").string()}, {"APPDATA", (root_ / "app").string()}, {"TORVANE_NO_KEYRING", "1"}};
  }
  // Each line's reply (events and dialogs left out).
  std::vector<json::Value> drive(const std::vector<std::string>& lines) {
    auto run = run_driver(lines, env());
    std::vector<json::Value> replies;
    for (const auto& line : run.lines) {
      auto value = json::read_value(line);
      // Only an object with "ok" or "error" counts as a reply; a line that doesn't parse is
      // dropped too. The replies keep the order of the commands, which lets callers match them by
      // index.
      if (value && (value->contains("ok") || value->contains("error"))) replies.push_back(*value);
    }
    // This doesn't stop the caller: the vector returned can be shorter than lines. Check its size
    // before indexing, or use at() as drive_one does, which throws instead of reading past the
    // end.
    EXPECT_EQ(replies.size(), lines.size());
    return replies;
  }
  json::Value drive_one(const std::string& line) { return drive({line}).at(0); }

  // An ECDSA identity made by the program; its certificate as PEM in docs()/cert.pem.
  void create_identity() {
    auto created = drive_one(R"({"cmd":"identity_create","args":{"name":"Ada","organisation":"","email":"ada@example.org"}})");
    // ASSERT in a helper returns from the helper only. The calling test carries on without an
    // identity, and its later signing calls fail as well.
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    // cert.pem is the contract between the identity helpers and expect_verified, which hands it to
    // openssl and NSS as the trusted certificate. It has to belong to the identity that signs
    // next.
    write_file(docs() / "cert.pem", created["ok"]["cert_pem"].get<std::string>());
  }
  // An RSA identity imported from a PKCS#12 file made by openssl.
  void import_rsa_identity() {
    // Writes the same cert.pem that create_identity writes, so the last identity set up is the one
    // checked against. The key is left unencrypted for the export step, and the export password
    // must equal the one in the import command below.
    must(docs(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj /CN=Rivest -days 30 && "
                 "openssl pkcs12 -export -inkey key.pem -in cert.pem -out id.p12 -passout pass:pw");
    auto imported = drive_one(R"({"cmd":"identity_import","args":{"path":)" + quoted((docs() / "id.p12").string()) +
                              R"(,"password":"pw"}})");
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  }
  // An empty output_path asks for signing in place; the answer's "ok" is then pdf_path exactly as
  // it was given.
  json::Value postprocess(const std::string& pdf_path, const std::string& output_path) {
    return drive_one(R"({"cmd":"postprocess_pdf","args":{"options":{"pdf_path":)" + quoted(pdf_path) +
                     R"(,"output_path":)" + quoted(output_path) + "}}}");
  }

  // qpdf, openssl cms and pdfsig all accept the signed file; `near` as for signed_parts.
  void expect_verified(const fs::path& signed_path, std::size_t near = std::string::npos) {
    const auto check = sh(docs(), "qpdf --check " + shell_quote(signed_path.string()));
    // qpdf exits with 3 for mere warnings, so asking for 0 also rejects a file that qpdf can read
    // but finds fault with.
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

    // The signature is detached: openssl needs the bytes the signature covers and the DER blob as
    // two separate files. `near` picks the signature when the file holds other text that looks
    // like one.
    auto parts = signed_parts(read_file(signed_path), near);
    write_file(docs() / "ranges.bin", parts.ranges);
    write_file(docs() / "sig.der", parts.der);
    // -binary keeps openssl from rewriting line ends in the content, which would change the
    // digest. -purpose any accepts a certificate that isn't marked for e-mail, the use that cms
    // checks for by default.
    must(docs(), "openssl cms -verify -binary -inform DER -in sig.der -content ranges.bin -CAfile cert.pem "
                 "-purpose any -out /dev/null");
    const std::string attributes = must(docs(), "openssl asn1parse -inform DER -in sig.der");
    // The signed attributes must bind the signer's certificate and must not carry a signing time,
    // as the PAdES baseline profile wants; there the time belongs in the signature dictionary
    // instead.
    EXPECT_NE(attributes.find(":id-smime-aa-signingCertificateV2"), std::string::npos) << attributes;
    EXPECT_EQ(attributes.find(":signingTime"), std::string::npos) << attributes;

    // The database is made once and reused by later calls in the same test. It trusts the cert.pem
    // of that moment, so a test that changes identity has to delete the nss folder first.
    if (!fs::exists(docs() / "nss")) {
      fs::create_directories(docs() / "nss");
      must(docs(), "certutil -N -d sql:nss --empty-password && certutil -A -d sql:nss -n signer -t CT,C,C -i cert.pem");
    }
    const std::string report = must(docs(), "pdfsig -nssdir sql:nss " + shell_quote(signed_path.string()));
    // "Total document signed" fails if bytes follow the signed range or lie outside it, which a
    // valid signature alone would not show.
    for (const char* expected : {"Signature is Valid.", "Total document signed", "ETSI.CAdES.detached"}) {
      EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
  }

  TempDir root_;
};

// Runs both key kinds over both file layouts, four signed files in all. The RSA identity is
// imported while the ECDSA one is already in place, so the second round also shows that an import
// takes over as the signing identity.
TEST_F(PdfCommands, SignedFilesPassOutsideVerifiers) {
  write_file(docs() / "classic.pdf", one_page_pdf());
  must(docs(), "qpdf --object-streams=generate classic.pdf streams.pdf");
  // Object streams force qpdf to write a cross-reference stream. Checking for it here makes sure
  // that the second input really differs in layout from the first.
  ASSERT_NE(read_file(docs() / "streams.pdf").find("/XRef"), std::string::npos);
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RSA" : "ECDSA");
    if (rsa) {
      import_rsa_identity();
    } else {
      create_identity();
    }
    for (const char* input : {"classic.pdf", "streams.pdf"}) {
      SCOPED_TRACE(input);
      const std::string out = (docs() / (std::string(rsa ? "rsa-" : "ec-") + input)).string();
      auto reply = postprocess((docs() / input).string(), out);
      ASSERT_EQ(reply["ok"], out) << reply.dump();
      expect_verified(out);
    }
    // The database still trusts the ECDSA certificate; left in place, expect_verified would reuse
    // it and pdfsig would not know the RSA signer.
    fs::remove_all(docs() / "nss");
  }
}

// `base` with one incremental update that adds an /Info dictionary, its cross-reference section
// a classic table or a stream.
std::string with_update(const std::string& base, bool stream_section) {
  // QPDF is used only to read the trailer. The update itself is appended as text, since QPDFWriter
  // would rewrite the whole file and leave a single section.
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("base", base.data(), base.size());
  // /Size is one more than the highest object number, so it is itself the first free number and
  // becomes that of the new /Info.
  const int info = pdf.getTrailer().getKey("/Size").getIntValueAsInt();
  const std::string root = std::to_string(pdf.getRoot().getObjectID());
  // "startxref" and its newline take 10 bytes, and 11 also drops the newline before %%EOF. With
  // startxref at 500 and %%EOF at 515, the digits are the 515 - 500 - 11 = 4 bytes from 510.
  const std::string prev = base.substr(base.rfind("startxref") + 10, base.rfind("%%EOF") - base.rfind("startxref") - 11);
  std::string out = base;
  const std::size_t info_at = out.size();
  out += std::to_string(info) + " 0 obj\n<< /Title (Updated) >>\nendobj\n";
  const std::size_t section_at = out.size();
  const std::string links = " /Root " + root + " 0 R /Info " + std::to_string(info) + " 0 R /Prev " + prev;
  if (stream_section) {
    std::string entries;
    // Two entries of 6 bytes, matching /W [1 4 1]: type 1 for an object in use, the offset in four
    // bytes with the highest first, generation 0. Offset 0x1234 becomes 01 00 00 12 34 00. The
    // second entry is the section's own, as a cross-reference stream is an object too.
    for (const std::size_t offset : {info_at, section_at}) {
      entries += '\x01';
      for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>((offset >> shift) & 0xff);
      entries += '\0';
    }
    // The stream takes the number after /Info, so /Size is info + 2 and /Index covers two objects.
    // In the classic form below the section has no number and /Size is info + 1.
    out += std::to_string(info + 1) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(info + 2) + " /Index [" +
           std::to_string(info) + " 2] /W [1 4 1]" + links + " /Length " + std::to_string(entries.size()) +
           " >>\nstream\n" + entries + "\nendstream\nendobj\n";
  } else {
    char entry[24];
    // A classic entry must be exactly 20 bytes, hence the space before the newline: 10 digits,
    // space, 5 digits, space, n, space, newline. With the closing zero byte that is 21, which fits
    // the buffer.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", info_at);
    out += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(info) + " 1\n" + entry + "trailer\n<< /Size " +
           std::to_string(info + 1) + links + " >>\n";
  }
  return out + "startxref\n" + std::to_string(section_at) + "\n%%EOF\n";
}

// A signed file's cross-reference section has the form of the newest section of the file it was
// made from, as qpdf reads both; neither form brings object streams or compression with it.
TEST_F(PdfCommands, SignedFilesKeepTheFormOfTheirCrossReferenceSection) {
  // The two updated inputs mix both forms in one file, so they tell the newest section from the
  // oldest. The checks look at the raw bytes as well as at what qpdf reports.
  create_identity();
  write_file(docs() / "table.pdf", one_page_pdf());
  must(docs(), "qpdf --object-streams=generate table.pdf streams.pdf");
  const std::string table = read_file(docs() / "table.pdf"), streams = read_file(docs() / "streams.pdf");
  // A stream under a header older than streams: the signed file's header names 1.5 at least.
  ASSERT_TRUE(streams.starts_with("%PDF-1."));
  // Swaps the first 8 bytes, "%PDF-1." and one digit, for 8 others. The length has to stay the
  // same, because each offset in the file counts from its start.
  const std::string old_header = "%PDF-1.4" + streams.substr(8);
  const struct {
    const char* name;
    std::string input;
    bool stream;
  } cases[] = {
      {"table", table, false},
      {"stream", streams, true},
      {"table, updated with a stream", with_update(table, true), true},
      {"stream, updated with a table", with_update(streams, false), false},
      {"stream under a 1.4 header", old_header, true},
  };
  auto trailer = [&](const fs::path& file) { return must(docs(), "qpdf --show-object=trailer " + shell_quote(file.string())); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(docs() / "in.pdf", c.input);
    // Checks the input before signing it: a with_update that built the wrong form would otherwise
    // make the case pass or fail for the wrong reason.
    ASSERT_EQ(trailer(docs() / "in.pdf").find("/Type /XRef") != std::string::npos, c.stream) << trailer(docs() / "in.pdf");
    const fs::path out = docs() / "out.pdf";
    // Removes the previous case's output, so that a signing that wrote nothing can't be judged by
    // an old file.
    fs::remove(out);
    auto reply = postprocess((docs() / "in.pdf").string(), out.string());
    ASSERT_EQ(reply["ok"], out.string()) << reply.dump();

    const std::string written = trailer(out);
    EXPECT_EQ(written.find("/Type /XRef") != std::string::npos, c.stream) << written;
    EXPECT_EQ(written.find("/Filter"), std::string::npos) << written;
    const std::string signed_bytes = read_file(out);
    // stoull stops at the newline after the digits, so the rest of the file in the substring does
    // no harm.
    const std::size_t section = std::stoull(signed_bytes.substr(signed_bytes.rfind("startxref") + 10));
    // A classic section starts with the word xref at that offset, while a stream starts with its
    // object number. This also proves that startxref points at the section itself.
    EXPECT_EQ(signed_bytes.compare(section, 4, "xref") == 0, !c.stream) << signed_bytes.substr(section, 40);
    // Searches the whole file, not just its end. Objects that came in inside an object stream must
    // therefore have been written out singly, and the old bytes can't simply have been kept with
    // an update behind them.
    EXPECT_EQ(signed_bytes.find("/ObjStm"), std::string::npos);
    // Both strings are 8 bytes long and differ only in the version, so comparing them as text
    // orders the versions: "%PDF-1.7" passes and "%PDF-1.4" does not.
    EXPECT_TRUE(!c.stream || signed_bytes.substr(0, 8) >= "%PDF-1.5") << signed_bytes.substr(0, 8);
    const std::string entries = must(docs(), "qpdf --show-xref " + shell_quote(out.string()));
    EXPECT_EQ(entries.find(": compressed"), std::string::npos) << entries;
    expect_verified(out);
  }
}

TEST_F(PdfCommands, WritesInPlaceToASecondPathAndThroughALink) {
  create_identity();
  const std::string source = one_page_pdf();
  write_file(docs() / "in.pdf", source);
  ::chmod((docs() / "in.pdf").c_str(), 0640);

  // A second path leaves the source alone.
  const std::string second = (docs() / "second.pdf").string();
  EXPECT_EQ(postprocess((docs() / "in.pdf").string(), second)["ok"], second);
  EXPECT_EQ(read_file(docs() / "in.pdf"), source);

  // In place: the answer is the path as given, the mode bits stay.
  const std::string as_given = (docs() / "." / "in.pdf").string();
  // The extra "." in the path shows that the answer repeats the caller's spelling and not a
  // normalised one.
  EXPECT_EQ(postprocess(as_given, "")["ok"], as_given);
  EXPECT_NE(read_file(docs() / "in.pdf"), source);
  struct stat info{};
  ::stat((docs() / "in.pdf").c_str(), &info);
  // 0640 is a mode that neither a private temporary file (0600) nor a usual new file (0644) has,
  // so a file put in the old one's place without copying its mode shows up here.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  expect_verified(docs() / "in.pdf");

  // Through a link: the file it points to is signed, the link stays.
  write_file(docs() / "target.pdf", source);
  // The link's text is relative and counts from the link's own folder, not from the working
  // directory of the process that follows it.
  fs::create_symlink("target.pdf", docs() / "link.pdf");
  const std::string link = (docs() / "link.pdf").string();
  EXPECT_EQ(postprocess(link, "")["ok"], link);
  EXPECT_TRUE(fs::is_symlink(docs() / "link.pdf"));
  EXPECT_NE(read_file(docs() / "target.pdf"), source);
  expect_verified(docs() / "target.pdf");

  // A dangling output link gets its target created.
  fs::create_symlink("made.pdf", docs() / "dangling.pdf");
  const std::string dangling = (docs() / "dangling.pdf").string();
  // second.pdf was signed above, so it is refused as a source. Comparing the whole reply also
  // shows that nothing but the error comes back.
  EXPECT_EQ(postprocess(second, dangling).dump(), R"({"error":"The PDF already holds a signature, and signing it again would break that signature."})");
  // The added "x" names a file that doesn't exist. Only the first 9 characters are compared, the
  // part before the path.
  EXPECT_EQ(postprocess((docs() / "target.pdf").string() + "x", dangling)["error"].get<std::string>().substr(0, 9),
            "Read PDF ");
  write_file(docs() / "fresh.pdf", source);
  // Both failed attempts used the same dangling link, so this also shows that they left it usable.
  EXPECT_EQ(postprocess((docs() / "fresh.pdf").string(), dangling)["ok"], dangling);
  EXPECT_TRUE(fs::is_symlink(docs() / "dangling.pdf"));
  EXPECT_TRUE(fs::is_regular_file(docs() / "made.pdf"));
}

// The signed output's temporary file is named after it: an output name up to the limit of one
// name is written all the same.
TEST_F(PdfCommands, SignsIntoANameAsLongAsANameMayBe) {
  create_identity();
  write_file(docs() / "in.pdf", one_page_pdf());
  for (const std::size_t length : {std::size_t{250}, std::size_t{255}}) {
    // The length counts the ".pdf": 246 or 251 letters and 4 more. At 255, the longest name common
    // file systems take, adding even one character for a temporary file would fail; at 250 a
    // suffix of more than 5 would.
    const std::string out = (docs() / (std::string(length - 4, 'n') + ".pdf")).string();
    auto reply = postprocess((docs() / "in.pdf").string(), out);
    ASSERT_EQ(reply["ok"], out) << length << ": " << reply.dump();
    const std::string signed_bytes = read_file(out);
    EXPECT_TRUE(signed_bytes.starts_with("%PDF-")) << length;
    EXPECT_NE(signed_bytes.find("/ByteRange"), std::string::npos) << length;
    const auto check = sh(docs(), "qpdf --check " + shell_quote(out));
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

TEST_F(PdfCommands, FailuresLeaveTheFilesAsTheyWere) {
  const std::string source = one_page_pdf();
  write_file(docs() / "in.pdf", source);
  // Without an identity nothing is read.
  EXPECT_EQ(postprocess((docs() / "in.pdf").string(), "")["error"],
            "Set up your signing certificate in Settings \u2192 Trust & Signing first.");
  create_identity();

  write_file(docs() / "text.pdf", "just some text");
  fs::create_directories(docs() / "folder.pdf");
  // user.pdf can't be opened without its password. owner.pdf opens with an empty one and only
  // restricts what may be done, yet it has to be refused just the same.
  must(docs(), "qpdf --encrypt user owner 256 -- in.pdf user.pdf && qpdf --encrypt '' owner 256 -- in.pdf owner.pdf");
  const std::string in = (docs() / "in.pdf").string();
  // An empty output_path signs in place, so those cases put the source at risk; the first case
  // puts the output in a folder that doesn't exist. The table compares whole messages, operating
  // system part included.
  const struct {
    std::string pdf_path;
    std::string output_path;
    std::string error;
  } cases[] = {
      {in, (docs() / "missing" / "out.pdf").string(), "Save signed: No such file or directory (os error 2)"},
      {(docs() / "text.pdf").string(), "", "Load for signing: unable to find trailer dictionary while recovering damaged file"},
      {(docs() / "folder.pdf").string(), "", "Read PDF " + (docs() / "folder.pdf").string() + ": Is a directory (os error 21)"},
      {(docs() / "gone.pdf").string(), "", "Read PDF " + (docs() / "gone.pdf").string() + ": No such file or directory (os error 2)"},
      {(docs() / "user.pdf").string(), "", "Encrypted PDFs can't be signed."},
      {(docs() / "owner.pdf").string(), "", "Encrypted PDFs can't be signed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postprocess(c.pdf_path, c.output_path)["error"], c.error) << c.pdf_path;
  }
  EXPECT_EQ(read_file(docs() / "in.pdf"), source);
  EXPECT_EQ(read_file(docs() / "text.pdf"), "just some text");
  // A missing output folder is an error and is not created on the way.
  EXPECT_FALSE(fs::exists(docs() / "missing"));

  // A link in the home folder that leads outside it is checked where it leads: the prompt
  // (answered as cancel by the driver) refuses the write there.
  fs::create_directories(root_ / "outside");
  write_file(root_ / "outside" / "kept.pdf", "kept");
  fs::create_symlink(root_ / "outside" / "kept.pdf", docs() / "inside.pdf");
  auto refused = postprocess(in, (docs() / "inside.pdf").string());
  // The message names the file the link leads to, not the link, so the user sees what would really
  // be written.
  EXPECT_EQ(refused["error"], "Access to " + (root_ / "outside" / "kept.pdf").string() + " was denied.") << refused.dump();
  EXPECT_EQ(read_file(root_ / "outside" / "kept.pdf"), "kept");
}

// Signing in place a file whose first page's /Annots refers to something other than an array
// answers the refusal and leaves the file as it was; an array two pages share signs, and the
// second page keeps its own annotations.
TEST_F(PdfCommands, AnnotsOfAnotherKindAreRefusedAndSharedOnesKept) {
  create_identity();
  const std::string in = (docs() / "in.pdf").string();
  const std::string annots = "The PDF's first page has an /Annots entry that is not an array.";
  // Objects 3 and 4 are the page and its content stream, and object 5 is added for the number
  // case. Each reference resolves to something that exists, so only a check of its type can refuse
  // it.
  const struct {
    std::string name, file, error;
  } refused[] = {
      {"the page itself", one_page_pdf("", "/Annots 3 0 R"), annots},
      {"the page's contents", one_page_pdf("", "/Annots 4 0 R"), annots},
      {"a number", one_page_pdf("", "/Annots 5 0 R", {{5, "7"}}), annots},
      {"a form in the page's contents", one_page_pdf("/AcroForm 4 0 R"), "The PDF's form (/AcroForm) is not a dictionary."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    write_file(in, c.file);
    EXPECT_EQ(postprocess(in, "")["error"], c.error);
    // Since output_path is empty, this compares the very file that signing would have replaced.
    EXPECT_EQ(read_file(in), c.file);
  }

  // Pages 3 and 4 both name object 5 as their /Annots. Adding the signature's annotation to that
  // object directly would put it on the second page too.
  write_file(docs() / "shared.pdf",
             tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                       {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] >>"},
                       {3, "<< /Type /Page /Parent 2 0 R /Annots 5 0 R /Contents 7 0 R >>"},
                       {4, "<< /Type /Page /Parent 2 0 R /Annots 5 0 R /Contents 7 0 R >>"},
                       {5, "[6 0 R]"},
                       {6, "<< /Type /Annot /Subtype /Text /Rect [10 10 20 20] /Contents (note) >>"},
                       {7, stream_object("BT /F1 12 Tf 72 720 Td (Hello) Tj ET")}}));
  const std::string out = (docs() / "signed.pdf").string();
  ASSERT_EQ(postprocess((docs() / "shared.pdf").string(), out)["ok"], out);
  expect_verified(out);
  QPDF reread;
  reread.setSuppressWarnings(true);
  reread.processFile(out.c_str());
  auto pages = QPDFPageDocumentHelper(reread).getAllPages();
  ASSERT_EQ(pages.size(), 2u);
  // The first page now has the note and the signature's annotation. The second must still have the
  // note alone, which shows that the first page got an array of its own.
  EXPECT_EQ(pages[0].getObjectHandle().getKey("/Annots").getArrayNItems(), 2);
  auto second = pages[1].getObjectHandle().getKey("/Annots");
  ASSERT_EQ(second.getArrayNItems(), 1);
  EXPECT_EQ(second.getArrayItem(0).getKey("/Contents").getStringValue(), "note");
  const std::string info = must(docs(), "pdfinfo signed.pdf");
  EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
}

// The cases also pin the order of the checks: margins before the path, a blank path before the
// certificate, and the certificate before the answer that saving isn't available. No identity is
// created, which the certificate case relies on.
TEST_F(PdfCommands, PrintAndSaveOnlyCheckTheirSetUp) {
  const std::string good = R"({"paper":"A4","landscape":false,"margins":[10,10,10,10]})";
  // One margin lies a millionth above 60, so rounding before the check would let it through.
  const std::string bad = R"({"paper":"A4","landscape":false,"margins":[0,60.000001,0,0]})";
  const std::string path = quoted((docs() / "out.pdf").string());
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"cmd":"print_pages","args":{"setup":)" + good + "}}", R"({"ok":false})"},
      {R"({"cmd":"print_pages","args":{"setup":)" + bad + "}}", R"({"error":"Invalid print margins"})"},
      {R"({"cmd":"print_pages","args":{"setup":{"paper":"A4","landscape":false,"margins":[1,2,3]}}})",
       R"({"error":"invalid args `setup` for command `print_pages`: invalid length 3, expected an array of length 4"})"},
      {R"({"cmd":"save_pdf","args":{"setup":)" + bad + R"(,"pdf":{"path":""}}})", R"({"error":"Invalid print margins"})"},
      {R"({"cmd":"save_pdf","args":{"setup":)" + good + R"(,"pdf":{"path":"  "}}})",
       R"({"error":"Choose where to save the PDF."})"},
      {R"({"cmd":"save_pdf","args":{"setup":)" + good + R"(,"pdf":{"path":)" + path + R"(,"sign":true}}})",
       R"({"error":"Set up your signing certificate in Settings \u2192 Trust & Signing first."})"},
      {R"({"cmd":"save_pdf","args":{"setup":)" + good + R"(,"pdf":[)" + path + "]}}",
       R"({"error":"Save as PDF isn't available on this system yet \u2014 use Print and the system's PDF option."})"},
      {R"({"cmd":"save_pdf","args":{"setup":)" + good + R"(,"pdf":[]}})",
       R"({"error":"invalid args `pdf` for command `save_pdf`: invalid length 0, expected struct PdfOptions with 8 elements"})"},
  };
  for (const auto& c : cases) {
    auto reply = drive_one(c.line);
    EXPECT_EQ(reply, json::read_value(c.reply).value()) << c.line;
  }
  EXPECT_FALSE(fs::exists(docs() / "out.pdf"));
}

// The body ("<< … >>") of the object the trailer's /Info names, in a file qpdf wrote.
std::string info_dictionary(const std::string& file) {
  // The search runs from the end, because the trailer's /Info comes after the objects. "/Info "
  // has 6 characters, so "/Info 12 0 R" gives the number "12".
  const auto trailer = file.rfind("/Info ");
  EXPECT_NE(trailer, std::string::npos);
  const std::string number = file.substr(trailer + 6, file.find(' ', trailer + 6) - trailer - 6);
  // The newline in front keeps a search for object 2 from stopping inside "12 0 obj".
  const auto start = file.find("\n" + number + " 0 obj\n");
  EXPECT_NE(start, std::string::npos) << number;
  // start is the newline before the number, so the search begins one further on and finds the end
  // of the "obj" line. The body is returned without the number, which may differ between two
  // files.
  const auto body = file.find('\n', start + 1) + 1;
  return file.substr(body, file.find("endobj", body) - body);
}

// The inputs hold text shaped like the ranges and the run of zeros that signing fills in
// afterwards. A search of the whole output for such text could hit the document's own data; the
// second case has the numbers and the zeros without a /ByteRange key.
TEST_F(PdfCommands, PlaceholderLookAlikesElsewhereAreLeftAsQpdfWroteThem) {
  create_identity();
  const std::string zeros(16384, '\0');
  const std::string page_text = "BT (/ByteRange [0 9999999999 9999999999 9999999999]) Tj ET";
  const struct {
    std::string name;
    std::string info;
  } cases[] = {
      {"range and contents", "<< /ByteRange [0 9999999999 9999999999 9999999999] /Contents (" + zeros + ") >>"},
      {"keywords", "<< /Keywords (" + zeros + ") /Title (9999999999 9999999999 9999999999) >>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = tiny_pdf(
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
         {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
         {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>"},
         {4, stream_object(page_text)},
         {5, c.info}},
        "/Info 5 0 R ");
    write_file(docs() / "in.pdf", input);
    const std::string out = (docs() / "out.pdf").string();
    ASSERT_EQ(postprocess((docs() / "in.pdf").string(), out)["ok"], out);
    const std::string signed_file = read_file(out);
    // An unsigned rewrite by qpdf is the yardstick: in.pdf itself won't do, since qpdf writes the
    // strings in its own way, the zero bytes as hex digits for one.
    must(docs(), "qpdf in.pdf plain.pdf");
    EXPECT_EQ(info_dictionary(signed_file), info_dictionary(read_file(docs() / "plain.pdf")));
    EXPECT_NE(signed_file.find(page_text), std::string::npos);
    // In the first case the document has a /ByteRange of its own, so the signature is looked for
    // near its handler name instead.
    expect_verified(out, signed_file.find("/Adobe.PPKLite"));

    auto reply = drive_one(R"({"cmd":"pdf_signatures","args":{"path":)" + quoted(out) + "}}");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // Exactly one report has to be good. The look-alike may get a report of its own without
    // failing the test, as long as that one isn't counted as intact.
    const auto intact = std::count_if(reply["ok"].begin(), reply["ok"].end(), [](const json::Value& report) {
      return report["intact"] == true && report["covers_whole_file"] == true && report["trusted"] == "you";
    });
    EXPECT_EQ(intact, 1) << reply.dump();
  }
}

// A walk that calls itself once per level can run out of stack at 100,000 levels, and one without
// a record of visited nodes never ends on the loop. The 200-level tree guards the other side:
// ordinary depth must still sign.
TEST_F(PdfCommands, DeepAndLoopingStructuresAnswerWithoutTakingTheProcessDown) {
  create_identity();
  const struct {
    std::string name;
    std::string file;
    std::string sign_error;  // empty: signs
  } cases[] = {
      {"page tree 100,000 deep", deep_pdf(100'000), "The PDF's page tree is too deep."},
      {"page tree looping back", deep_pdf(5, 3), "The PDF's page tree refers back to itself."},
      {"outline 100,000 deep", deep_pdf(1, 0, 100'000), ""},
      {"page tree 200 deep", deep_pdf(200), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = (docs() / "in.pdf").string(), out = (docs() / "out.pdf").string();
    write_file(in, c.file);
    // All three commands go to one driver run, so a crash in the first would leave the later
    // replies missing. The signature and search commands read the input, which signing to a
    // separate path leaves unchanged.
    const auto replies = drive({
        R"({"cmd":"postprocess_pdf","args":{"options":{"pdf_path":)" + quoted(in) + R"(,"output_path":)" + quoted(out) + "}}}",
        R"({"cmd":"pdf_signatures","args":{"path":)" + quoted(in) + "}}",
        R"({"cmd":"search_pdf_text","args":{"path":)" + quoted(in) + R"(,"opts":["Hello",true,false,false]}})",
    });
    // drive only records a wrong count and goes on, so this stops the test before the indexing
    // below.
    ASSERT_EQ(replies.size(), 3u);
    if (c.sign_error.empty()) {
      EXPECT_EQ(replies[0]["ok"], out) << replies[0].dump();
      expect_verified(out);
    } else {
      EXPECT_EQ(replies[0]["error"], c.sign_error) << replies[0].dump();
    }
    ASSERT_EQ(replies[1]["ok"].size(), 1u) << replies[1].dump();
    EXPECT_EQ(replies[1]["ok"][0]["problem"], std::string(kRangeMismatchProblem));
    // Either answer will do for the search; what counts is that one arrives.
    EXPECT_TRUE(replies[2].contains("ok") || replies[2].contains("error")) << replies[2].dump();
    fs::remove(out);
  }
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// Reads back what the program says of its own signature, next to two files without one: text gives
// an empty list, and a missing file gives an error.
TEST_F(PdfCommands, SignaturesOfASignedFile) {
  create_identity();
  write_file(docs() / "in.pdf", one_page_pdf());
  write_file(docs() / "text.pdf", "no signatures here");
  const std::string out = (docs() / "out.pdf").string();
  ASSERT_EQ(postprocess((docs() / "in.pdf").string(), out)["ok"], out);
  auto signatures = [&](const std::string& path) {
    return drive_one(R"({"cmd":"pdf_signatures","args":{"path":)" + quoted(path) + "}}");
  };
  auto reply = signatures(out);
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  ASSERT_EQ(reply["ok"].size(), 1u);
  const auto& report = reply["ok"][0];
  EXPECT_EQ(report["intact"], true);
  EXPECT_EQ(report["covers_whole_file"], true);
  EXPECT_EQ(report["signer"]["name"], "Ada");
  EXPECT_EQ(report["trusted"], "you");
  EXPECT_TRUE(report["problem"].is_null());
  EXPECT_EQ(report["can_trust"], false);
  // signed_at is in seconds since the epoch. Two minutes of slack cover a slow machine, yet a time
  // off by a zone's whole hour fails.
  EXPECT_NEAR(report["signed_at"].get<double>(), static_cast<double>(std::time(nullptr)), 120);

  // A file that isn't a PDF is no error here, it just has no signatures.
  EXPECT_EQ(signatures((docs() / "text.pdf").string())["ok"], json::Value::array());
  const std::string gone = (docs() / "gone.pdf").string();
  EXPECT_EQ(signatures(gone)["error"], gone + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace torvane
