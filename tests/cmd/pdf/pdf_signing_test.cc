/*
 * Signs small PDFs and reads the output back with qpdf to check what was added and what was left
 * alone. Signing puts a new signature field into the form and the same widget into the first
 * page's annotations, with the signature dictionary as its /V. Many inputs make the form or the
 * annotations share an object with something else, where a careless write would damage the other
 * user. Further tests cover the refusals, the two-step path that prepares a file and then signs
 * into a descriptor, and the date format.
 */
#include "cmd/pdf/pdf_signing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <functional>
#include <memory>

#include "lib/access/checked_path_fixture.h"
#include "cmd/pdf/byte_range_scan.h"
#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_signature_check.h"
#include "cmd/pdf/pdf_fixture.h"
#include "support/temp_dir.h"
#include "util/hash.h"

namespace torvane {
namespace {

using namespace testing;

// The output read back by qpdf; the bytes live as long as the document.
struct Reread {
  // Declared before pdf so that it is destroyed after it: processMemoryFile reads from this buffer
  // without taking a copy, and qpdf resolves objects later, on demand.
  std::string bytes;
  std::unique_ptr<QPDF> pdf = std::make_unique<QPDF>();
  explicit Reread(std::string b) : bytes(std::move(b)) {
    // Set before the document is read, since some inputs hold references to missing objects and
    // qpdf would print warnings about them.
    pdf->setSuppressWarnings(true);
    pdf->processMemoryFile("signed", bytes.data(), bytes.size());
  }
  QPDFObjectHandle root() { return pdf->getRoot(); }
  QPDFObjectHandle form() { return root().getKey("/AcroForm"); }
  std::vector<QPDFObjectHandle> fields() { return form().getKey("/Fields").getArrayAsVector(); }
  // The new field is appended to the form's list, so the last entry is the one that signing added,
  // whatever fields the input had.
  QPDFObjectHandle widget() { return fields().back(); }
  QPDFObjectHandle page(std::size_t i) { return QPDFPageDocumentHelper(*pdf).getAllPages().at(i).getObjectHandle(); }
};

PdfSigner signer_with(const TestSigner& test, std::string reason = "", std::string location = "",
                      std::string contact = "") {
  // An empty text leaves its entry out of the signature dictionary, so the defaults give a
  // signature without reason, location or contact.
  return PdfSigner{test.identity, std::move(reason), std::move(location), std::move(contact)};
}

const TestSigner& ada() {
  // Made on first use and then shared by the tests in this process, which saves making a key and
  // certificate for each signing.
  static const TestSigner signer = make_signer(ec_key());
  return signer;
}

TEST(PrepareAndSignPdf, FieldFormAndAnnotationCases) {
  const struct {
    std::string name;
    std::string input;
    // Runs on the reread output after the checks common to the rows. A failed ASSERT inside it
    // leaves just the lambda, so the loop goes on to the next row.
    std::function<void(Reread&)> check;
  } cases[] = {
      {"no form", one_page_pdf(),
       [](Reread& r) {
         ASSERT_TRUE(r.form().isDictionary());
         EXPECT_FALSE(r.form().isIndirect());
         EXPECT_EQ(r.fields().size(), 1u);
         // 3 sets both flag bits: 1 says that signatures exist, 2 asks that the file only be
         // appended to. The next row starts from 1 and must also end at 3.
         EXPECT_EQ(r.form().getKey("/SigFlags").getIntValue(), 3);
         EXPECT_EQ(r.widget().getKey("/T").getStringValue(), "Signature1");
       }},
      {"two fields of any type, SigFlags 1",
       one_page_pdf("/AcroForm << /Fields [5 0 R 6 0 R] /SigFlags 1 /DA (/Helv 0 Tf) >>", "",
                    {{5, "<< /FT /Tx /T (Name) >>"}, {6, "<< /FT /Btn /T (Signature2) >>"}}),
       [](Reread& r) {
         EXPECT_EQ(r.fields().size(), 3u);
         // Signature2 is taken by a button, and names must not collide whatever the field's type.
         // The new name is Signature3, not the unused Signature1.
         EXPECT_EQ(r.widget().getKey("/T").getStringValue(), "Signature3");
         EXPECT_EQ(r.form().getKey("/SigFlags").getIntValue(), 3);
         EXPECT_EQ(r.form().getKey("/DA").getStringValue(), "/Helv 0 Tf");
       }},
      {"form by reference", one_page_pdf("/AcroForm 5 0 R", "", {{5, "<< /Fields [] /NeedAppearances true >>"}}),
       [](Reread& r) {
         // A form held by reference stays that way and keeps its other entries; the field goes
         // into the object it refers to.
         EXPECT_TRUE(r.form().isIndirect());
         EXPECT_TRUE(r.form().getKey("/NeedAppearances").getBoolValue());
         EXPECT_EQ(r.fields().size(), 1u);
       }},
      {"form referring to a missing object", one_page_pdf("/AcroForm 9 0 R"),
       [](Reread& r) {
         // A reference to a missing object reads as null, which counts as no form yet. The
         // reference is kept and a form with just the two needed keys is put behind it.
         EXPECT_TRUE(r.form().isIndirect());
         EXPECT_EQ(r.form().getKeys(), (std::set<std::string>{"/Fields", "/SigFlags"}));
       }},
      {"fields by reference",
       one_page_pdf("/AcroForm << /Fields 5 0 R >>", "", {{5, "[6 0 R]"}, {6, "<< /FT /Tx /T (A) >>"}}),
       [](Reread& r) {
         // The referenced list is replaced by an array inside the form, with the old field still
         // in front of the new one.
         EXPECT_FALSE(r.form().getKey("/Fields").isIndirect());
         EXPECT_EQ(r.fields().size(), 2u);
         EXPECT_EQ(r.fields().front().getKey("/T").getStringValue(), "A");
       }},
      {"annots inline", one_page_pdf("", "/Annots [5 0 R]", {{5, "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] >>"}}),
       [](Reread& r) {
         auto annots = r.page(0).getKey("/Annots").getArrayAsVector();
         ASSERT_EQ(annots.size(), 2u);
         EXPECT_EQ(annots.front().getKey("/Subtype").getName(), "/Text");
         // Compares object numbers: the page and the form must refer to one and the same widget
         // object, not to two equal copies.
         EXPECT_EQ(annots.back().getObjGen(), r.widget().getObjGen());
       }},
      {"annots by reference",
       one_page_pdf("", "/Annots 5 0 R", {{5, "[6 0 R]"}, {6, "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] >>"}}),
       [](Reread& r) {
         auto annots = r.page(0).getKey("/Annots");
         // With no other user of the array, it can grow where it is and the page keeps its
         // reference.
         EXPECT_TRUE(annots.isIndirect());
         EXPECT_EQ(annots.getArrayNItems(), 2);
       }},
      {"annots shared by two pages",
       tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                 {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] >>"},
                 {3, "<< /Type /Page /Parent 2 0 R /Annots 5 0 R >>"},
                 {4, "<< /Type /Page /Parent 2 0 R /Annots 5 0 R >>"},
                 {5, "[6 0 R]"},
                 {6, "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] >>"}}),
       [](Reread& r) {
         auto first = r.page(0).getKey("/Annots"), second = r.page(1).getKey("/Annots");
         ASSERT_EQ(first.getArrayNItems(), 2);
         EXPECT_EQ(first.getArrayItem(0).getKey("/Subtype").getName(), "/Text");
         EXPECT_EQ(first.getArrayItem(1).getObjGen(), r.widget().getObjGen());
         // Both pages used one array object. Had the widget been appended there, it would show up
         // on the second page too, so the first page must get an array of its own.
         EXPECT_EQ(second.getArrayNItems(), 1);
         EXPECT_EQ(second.getArrayItem(0).getKey("/Subtype").getName(), "/Text");
       }},
      {"annots sharing the page's media box",
       one_page_pdf("", "/Annots 5 0 R /CropBox 5 0 R", {{5, "[0 0 595 842]"}}),
       [](Reread& r) {
         // Object 5 serves as both the crop box and the annotations. The box must keep its four
         // numbers, while /Annots holds those four plus the widget, which makes five.
         EXPECT_EQ(r.page(0).getKey("/CropBox").unparseResolved(), "[ 0 0 595 842 ]");
         EXPECT_EQ(r.page(0).getKey("/Annots").getArrayNItems(), 5);
       }},
      {"form sharing its object with the information dictionary",
       tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>"},
                 {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                 {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"},
                 {5, "<< /Fields [] /Producer (P) >>"}},
                "/Info 5 0 R "),
       [](Reread& r) {
         EXPECT_EQ(r.fields().size(), 1u);
         auto info = r.pdf->getTrailer().getKey("/Info");
         EXPECT_EQ(info.getKey("/Producer").getStringValue(), "P");
         // The information dictionary began as the same object as the form. Its /Fields must still
         // be empty, which shows that the field went into a separate form.
         EXPECT_EQ(info.getKey("/Fields").getArrayNItems(), 0);
       }},
      {"form and annots referring to one missing object", one_page_pdf("/AcroForm 9 0 R", "/Annots 9 0 R"),
       [](Reread& r) {
         // Both entries name the same missing object 9, yet one needs a dictionary and the other
         // an array. Filling object 9 for both would let the second write replace the first.
         EXPECT_TRUE(r.form().isDictionary());
         EXPECT_EQ(r.fields().size(), 1u);
         EXPECT_EQ(r.page(0).getKey("/Annots").getArrayNItems(), 1);
       }},
      {"annots of another kind", one_page_pdf("", "/Annots 12"),
       [](Reread& r) { EXPECT_EQ(r.page(0).getKey("/Annots").getArrayNItems(), 1); }},
      {"two pages",
       tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                 {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] >>"},
                 {3, "<< /Type /Page /Parent 2 0 R >>"},
                 {4, "<< /Type /Page /Parent 2 0 R >>"}}),
       [](Reread& r) {
         // The widget belongs to the first page, and /P must agree with the page whose /Annots
         // lists it. The second page gets no /Annots at all.
         EXPECT_EQ(r.widget().getKey("/P").getObjGen(), r.page(0).getObjGen());
         EXPECT_EQ(r.page(0).getKey("/Annots").getArrayNItems(), 1);
         EXPECT_FALSE(r.page(1).hasKey("/Annots"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signed_pdf = prepare_and_sign_pdf(c.input, {}, signer_with(ada()), {});
    ASSERT_TRUE(signed_pdf) << signed_pdf.error().message;
    Reread r(*signed_pdf);
    auto widget = r.widget();
    EXPECT_EQ(widget.getKey("/Subtype").getName(), "/Widget");
    EXPECT_EQ(widget.getKey("/FT").getName(), "/Sig");
    // 132 is 128 + 4, the annotation flags Locked and Print. Together with the empty rectangle
    // below, this is a signature field with no visible area.
    EXPECT_EQ(widget.getKey("/F").getIntValue(), 132);
    EXPECT_EQ(widget.getKey("/Rect").unparse(), "[ 0 0 0 0 ]");
    auto signature = widget.getKey("/V");
    EXPECT_EQ(signature.getKey("/SubFilter").getName(), "/ETSI.CAdES.detached");
    EXPECT_EQ(signature.getKey("/Filter").getName(), "/Adobe.PPKLite");
    c.check(r);
  }
}

TEST(PrepareAndSignPdf, SignatureDictionaryTexts) {
  CertOptions no_cn;
  no_cn.subject = {{"2.5.4.10", V_ASN1_UTF8STRING, "Org Only"}};
  const TestSigner unnamed = make_signer(ec_key(), no_cn);
  // ASCII texts are stored as they are; others become UTF-16 with a byte order mark. The German
  // text takes 22 bytes: 2 for the mark, 16 for eight characters and 4 for the surrogate pair. A
  // single space is not empty, so /Location stays.
  const struct {
    std::string name;
    PdfSigner signer;
    std::map<std::string, std::string> expected;  // key → string bytes; absent keys must be absent
  } cases[] = {
      {"all texts", signer_with(ada(), "Approved", "Bern", "ada@example.org"),
       {{"/Name", "Test Signer"}, {"/Reason", "Approved"}, {"/Location", "Bern"}, {"/ContactInfo", "ada@example.org"}}},
      {"empty texts and no common name", signer_with(unnamed), {}},
      {"texts outside ASCII", signer_with(ada(), "Gepr\xc3\xbc" "ft \xf0\x9f\x93\x9d", " "),
       {{"/Name", "Test Signer"},
        {"/Reason", std::string("\xfe\xff\x00G\x00" "e\x00p\x00r\x00\xfc\x00" "f\x00t\x00 \xd8\x3d\xdc\xdd", 22)},
        {"/Location", " "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signed_pdf = prepare_and_sign_pdf(one_page_pdf(), {}, c.signer, {});
    ASSERT_TRUE(signed_pdf) << signed_pdf.error().message;
    Reread r(*signed_pdf);
    auto signature = r.widget().getKey("/V");
    for (const char* key : {"/Name", "/Reason", "/Location", "/ContactInfo"}) {
      auto it = c.expected.find(key);
      if (it == c.expected.end()) {
        // An empty string would not do here: an unused entry has to be missing from the
        // dictionary.
        EXPECT_FALSE(signature.hasKey(key)) << key;
      } else {
        EXPECT_EQ(signature.getKey(key).getStringValue(), it->second) << key;
      }
    }
    // The value is the time of signing, so just the prefix is fixed; the PdfDate test checks the
    // full format.
    EXPECT_TRUE(signature.getKey("/M").getStringValue().starts_with("D:"));
  }
}

TEST(PrepareAndSignPdf, RefusedInputs) {
  const std::string plain = one_page_pdf();
  // Serves as the input of the "signed before" row, so that case runs on real output of the
  // signer.
  auto signed_once = prepare_and_sign_pdf(plain, {}, signer_with(ada()), {});
  ASSERT_TRUE(signed_once);
  // The last row has no cycle: node 3 is listed twice by its parent. It gets the same message as a
  // loop, so meeting a node a second time is enough for refusal.
  const struct {
    std::string name;
    std::string input;
    std::string message;
  } cases[] = {
      {"not a PDF", "hello, world",
       "Load for signing: unable to find trailer dictionary while recovering damaged file"},
      {"no pages", tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}}),
       "The PDF has no pages."},
      {"signed before", *signed_once,
       "The PDF already holds a signature, and signing it again would break that signature."},
      {"page tree a level past the limit", deep_pdf(kPageTreeDepthLimit + 1), "The PDF's page tree is too deep."},
      {"page tree that loops", deep_pdf(3, 2), "The PDF's page tree refers back to itself."},
      {"page node shared by two parents",
       tiny_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                 {2, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>"},
                 {3, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>"},
                 {4, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 10 10] >>"}}),
       "The PDF's page tree refers back to itself."},
  };
  for (const auto& c : cases) {
    auto result = prepare_and_sign_pdf(c.input, {}, signer_with(ada()), {});
    // Has to be an ASSERT, because the next line reads the error, which exists only after a
    // refusal.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

// An /Annots or /AcroForm that refers to an object of another kind (the page itself, its content
// stream, the catalog) is refused: writing the annotations or the form there would overwrite it.
TEST(PrepareAndSignPdf, EntriesReferringToAnotherKindAreRefused) {
  // These rows concern references to an existing object. A number written directly in /Annots has
  // no other user and is replaced by a new array, as the "annots of another kind" row above shows,
  // and a reference to a missing object is accepted.
  const std::string annots = "The PDF's first page has an /Annots entry that is not an array.";
  const std::string form = "The PDF's form (/AcroForm) is not a dictionary.";
  const struct {
    std::string name;
    std::string input;
    std::string message;
  } cases[] = {
      {"annots referring to the page", one_page_pdf("", "/Annots 3 0 R"), annots},
      {"annots referring to the page's contents", one_page_pdf("", "/Annots 4 0 R"), annots},
      {"annots referring to the catalog", one_page_pdf("", "/Annots 1 0 R"), annots},
      {"annots referring to an annotation", one_page_pdf("", "/Annots 5 0 R", {{5, "<< /Type /Annot /Subtype /Text >>"}}),
       annots},
      {"annots referring to a number", one_page_pdf("", "/Annots 5 0 R", {{5, "12"}}), annots},
      {"form referring to the page's contents", one_page_pdf("/AcroForm 4 0 R"), form},
      {"form referring to an array", one_page_pdf("/AcroForm 5 0 R", "", {{5, "[6 0 R]"}, {6, "<< /FT /Tx >>"}}), form},
  };
  for (const auto& c : cases) {
    auto result = prepare_and_sign_pdf(c.input, {}, signer_with(ada()), {});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(PrepareAndSignPdf, APageTreeAtTheDepthLimitSigns) {
  // The counterpart of the refused kPageTreeDepthLimit + 1: the limit itself is still allowed, so
  // the pair catches an off-by-one in either direction.
  auto result = prepare_and_sign_pdf(deep_pdf(kPageTreeDepthLimit), {}, signer_with(ada()), {});
  ASSERT_TRUE(result) << result.error().message;
  // Searches the raw bytes, so it also requires the widget to be written as plain text and not
  // inside a compressed object stream.
  EXPECT_NE(result->find("/FT /Sig"), std::string::npos);
}

TEST(PreparedPdfSigning, SignsInPlaceInTheFileItIsGivenAndTellsAFailedWriteApart) {
  TempDir dir;
  write_file(dir / "in.pdf", one_page_pdf());
  // Opens the input afresh on each call, because signing consumes the prepared object. The lambda
  // returns a value, so it uses EXPECT: ASSERT contains a bare return and would not compile here.
  auto prepare = [&] {
    auto file = UserFile::open_checked(checked(dir / "in.pdf"));
    EXPECT_TRUE(file);
    return prepare_pdf_file_signing(std::move(*file), signer_with(ada()));
  };

  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message;
  // O_EXCL makes the open fail if the file is already there, so what is read back later can come
  // from this signing alone.
  const int out = ::open((dir / "out.pdf").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // Called on an rvalue, since a prepared signing is used up by one attempt. The descriptor stays
  // with the caller, who closes it whether signing worked or not.
  auto signed_into = std::move(*prepared).sign_into(out);
  ::close(out);
  ASSERT_TRUE(signed_into) << signed_into.error().error.message;
  const std::string file = read_file(dir / "out.pdf");
  const auto ranges = find_byte_ranges(file);
  ASSERT_EQ(ranges.size(), 1u);
  // The third and fourth numbers are the start and length of the second signed span; their sum
  // equals the file size when the signature reaches the last byte.
  EXPECT_EQ(ranges[0][2] + ranges[0][3], file.size());
  EXPECT_EQ(check_signature_range(file, ranges[0]).problem, std::nullopt);
  EXPECT_EQ(Reread(file).widget().getKey("/FT").getName(), "/Sig");

  // A descriptor that cannot be written fails the output, with the system's error.
  auto again = prepare();
  ASSERT_TRUE(again);
  const int read_only = ::open((dir / "in.pdf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto refused = std::move(*again).sign_into(read_only);
  ::close(read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, SigningFailure::Step::Output);
  // Writing to a descriptor opened read-only fails with EBADF. Step::Output marks this as a
  // failure of the destination, and the system's code must come through unchanged.
  EXPECT_EQ(refused.error().error.os_code, EBADF);
  // The input doubles as the refused output here, so this shows that neither the good signing nor
  // the failed one altered it.
  EXPECT_EQ(read_file(dir / "in.pdf"), one_page_pdf());
}

TEST(PdfDate, LocalTimeWithItsOffset) {
  const struct {
    long offset;
    std::string expected;
  } cases[] = {
      {7200, "D:20260314150926+02'00'"},
      {-8 * 3600, "D:20260314150926-08'00'"},
      {0, "D:20260314150926+00'00'"},
      {19800, "D:20260314150926+05'30'"},
  };
  for (const auto& c : cases) {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
    local.tm_year = 126;
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = 15;
    local.tm_min = 9;
    local.tm_sec = 26;
    // Seconds east of UTC. The clock fields are already local, so the digits stay the same in each
    // row and just the suffix changes: 19800 is 5 hours and 30 minutes, giving +05'30', and zero
    // is written as +00'00', not as Z.
    local.tm_gmtoff = c.offset;
    EXPECT_EQ(pdf_date(local), c.expected);
  }
}

}  // namespace
}  // namespace torvane
