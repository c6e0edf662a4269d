/*
 * Checks the print-margin limits and how the PDF option records decode from JSON, including the
 * exact text of each refusal. Each record is read both as an object and as an array in field
 * order, through a pair of helpers: one decodes, the other reduces the result to its error
 * message. Accepted inputs are checked field by field, while refused ones sit in tables of text
 * and expected message. The tests share no state and can run in any order.
 */
#include "cmd/pdf/pdf_records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "util/json.h"

namespace torvane {
namespace {

// Parses the text into a node, then decodes the node as T. `text` must be well-formed JSON,
// because a parse failure is only recorded before the node is used; the refusals tested here come
// from the decoder. The expected messages carry no position, as it is taken off at the end.
template <class T>
json::Read<T> decode(std::string_view text) {
  auto node = json::read_node(text);
  EXPECT_TRUE(node) << text;
  return json::without_position(json::Decoder<T>::read(*node));
}

// The "(decoded)" marker makes an input that was wrongly accepted show up as an ordinary mismatch,
// with no error object to read.
template <class T>
std::string error_of(std::string_view text) {
  auto read = decode<T>(text);
  return read ? std::string("(decoded)") : read.error().message;
}

TEST(CheckPrintMargins, BoundsAreInclusiveAndEveryMarginCounts) {
  // Both ends, 0 and 60, are allowed, and -0.0 passes because it compares equal to 0. NaN fails
  // every comparison, so a check written only as "below 0 or above 60" would let it through. The
  // bad values stand at indexes 1, 0, 3 and 2, so skipping any one margin fails a case.
  const struct {
    std::array<double, 4> margins;
    bool ok;
  } cases[] = {
      {{0, 60, 0, 60}, true},
      {{-0.0, 0, 0, 0}, true},
      {{10, 10, 10, 10}, true},
      {{0, 60.000001, 0, 0}, false},
      {{-0.5, 0, 0, 0}, false},
      {{0, 0, 0, std::nan("")}, false},
      {{0, 0, INFINITY, 0}, false},
  };
  for (const auto& c : cases) {
    auto checked = check_print_margins(c.margins);
    EXPECT_EQ(checked.has_value(), c.ok) << c.margins[0] << " " << c.margins[1] << " " << c.margins[3];
    if (!checked) {
      EXPECT_EQ(checked.error().message, "Invalid print margins");
    }
  }
}

TEST(PdfRecords, PrintSetupForms) {
  auto setup = decode<PrintSetup>(R"({"paper":"A4","landscape":true,"margins":[10,12.5,0,60]})");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->margins, (std::array<double, 4>{10, 12.5, 0, 60}));
  // The array form is positional: paper, landscape, margins.
  EXPECT_TRUE(decode<PrintSetup>(R"(["A4",false,[1,2,3,4]])"));
  // Too few and too many elements are worded differently: a short array names the length it
  // needed, a long one only asks for fewer.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"paper":"A4","landscape":true,"margins":[1,2,3]})", "invalid length 3, expected an array of length 4"},
      {R"({"paper":"A4","landscape":true,"margins":[1,2,3,4,5]})", "invalid length 5, expected fewer elements in array"},
      {R"({"paper":"A4","landscape":true,"margins":[1,"2",3,4]})", "invalid type: string \"2\", expected f64"},
      {R"({"paper":"A4","landscape":null,"margins":[1,2,3,4]})", "invalid type: null, expected a boolean"},
      {R"({"paper":"A4","landscape":true,"margins":null})", "invalid type: null, expected an array of length 4"},
      {R"({"paper":"A4","margins":[1,2,3,4]})", "missing field `landscape`"},
      {R"(["A4",false])", "invalid length 2, expected struct PrintSetup with 3 elements"},
      {R"("A4")", "invalid type: string \"A4\", expected struct PrintSetup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<PrintSetup>(c.text), c.error) << c.text;
  }
}

TEST(PdfRecords, PdfOptionsForms) {
  // Only the path is required; an array may stop after it and the remaining fields take their
  // defaults.
  auto only_path = decode<PdfOptions>(R"(["out.pdf"])");
  ASSERT_TRUE(only_path);
  EXPECT_EQ(echo_text(only_path->path), "out.pdf");
  EXPECT_FALSE(only_path->password);
  EXPECT_FALSE(only_path->sign);
  EXPECT_FALSE(only_path->properties);
  EXPECT_TRUE(only_path->outline.empty());

  // The unknown key "extra" is ignored. Properties given as a one-element array fill the title and
  // leave the rest empty, and one outline may mix object and array items.
  auto full = decode<PdfOptions>(
      R"({"path":"p","password":"","no_print":true,"sign":true,"extra":1,"properties":["T"],)"
      R"("outline":[{"level":2,"title":"A","page":3,"y_mm":12},[0,"B",0,1.5]]})");
  ASSERT_TRUE(full);
  // An empty password stays distinct from an absent one.
  EXPECT_EQ(full->password, std::optional<std::string>(""));
  EXPECT_TRUE(full->no_print);
  EXPECT_TRUE(full->sign);
  ASSERT_TRUE(full->properties);
  EXPECT_EQ(full->properties->title, "T");
  EXPECT_EQ(full->properties->author, "");
  ASSERT_EQ(full->outline.size(), 2u);
  EXPECT_EQ(full->outline[0].level, 2);
  EXPECT_EQ(full->outline[0].y_mm, 12.0);
  EXPECT_EQ(full->outline[1].title, "B");

  // Null means absent for the optional fields only; the table below shows it refused for `outline`
  // and `sign`.
  auto nulls = decode<PdfOptions>(R"({"path":"p","password":null,"properties":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->password);
  EXPECT_FALSE(nulls->properties);
  // An empty object still counts as properties being present, with nothing filled in.
  EXPECT_TRUE(decode<PdfOptions>(R"({"path":"p","properties":{}})")->properties.has_value());

  // Whole numbers out of range are an invalid value (-1 for a page, 256 for a one-byte level),
  // while 1.5 is an invalid type. A missing outline field is named in the object form, but the
  // array form can only report its length, 3 where 4 are needed.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct PdfOptions with 8 elements"},
      {R"(["p",null,false,false,false,false,null,[],1])", "invalid length 9, expected fewer elements in array"},
      {R"({"path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"password":"x"})", "missing field `path`"},
      {R"({"path":"p","outline":null})", "invalid type: null, expected a sequence"},
      {R"({"path":"p","sign":null})", "invalid type: null, expected a boolean"},
      {R"({"path":"p","properties":["a","b","c","d","e"]})", "invalid length 5, expected fewer elements in array"},
      {R"({"path":"p","outline":[{"level":1,"title":"A","page":0}]})", "missing field `y_mm`"},
      {R"({"path":"p","outline":[[1,"A",-1,0]]})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"p","outline":[[1,"A",1.5,0]]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"p","outline":[[256,"A",0,0]]})", "invalid value: integer `256`, expected u8"},
      {R"({"path":"p","outline":[[1,"A",0]]})", "invalid length 3, expected struct OutlineItem with 4 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<PdfOptions>(c.text), c.error) << c.text;
  }
}

TEST(PdfRecords, PostProcessOptionsForms) {
  // An empty output path decodes; only leaving it out is refused.
  auto options = decode<PdfPostProcessOptions>(R"(["in.pdf",""])");
  ASSERT_TRUE(options);
  EXPECT_EQ(echo_text(options->pdf_path), "in.pdf");
  EXPECT_EQ(echo_text(options->output_path), "");
  EXPECT_EQ(error_of<PdfPostProcessOptions>(R"({"pdf_path":"in.pdf"})"), "missing field `output_path`");
  EXPECT_EQ(error_of<PdfPostProcessOptions>(R"(["in.pdf"])"),
            "invalid length 1, expected struct PdfPostProcessOptions with 2 elements");
  EXPECT_EQ(error_of<PdfPostProcessOptions>(R"(["a","b","c"])"), "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace torvane
