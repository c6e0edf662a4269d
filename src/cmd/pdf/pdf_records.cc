/*
 * Decodes the JSON records of the PDF commands into their structs and checks print margins. Each
 * Decoder hands read_record a static table that ties JSON keys to struct members; margins and
 * password name their own readers there. Decoding a PrintSetup does not apply the 0 to 60 limit,
 * so check_print_margins has to be called on the values afterwards.
 */
#include "cmd/pdf/pdf_records.h"

#include <cmath>

namespace torvane {
// Stops at the first bad margin. isfinite is needed for NaN, which is neither below 0 nor above 60
// and would pass both comparisons; 0 and 60 themselves are accepted.
Result<void> check_print_margins(const std::array<double, 4>& margins) {
  for (double margin : margins) {
    if (!std::isfinite(margin) || margin < 0.0 || margin > 60.0) return fail("Invalid print margins");
  }
  return {};
}

}  // namespace torvane

namespace torvane::json {
namespace {

Read<std::array<double, 4>> read_margins(const Node& node) {
  if (node.kind != Kind::Array) return std::unexpected(invalid_type(node, "an array of length 4"));
  // Too long an array is refused before an element is read, which also keeps the index into out
  // below 4.
  if (node.items.size() > 4) {
    return std::unexpected(error_after(
        node, "invalid length " + std::to_string(node.items.size()) + ", expected fewer elements in array"));
  }
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto value = TV_TRY(read_f64(node.items[i]));
    out[i] = value;
  }
  // A short array is refused only after its elements are read: with two elements and the second
  // unreadable, the error is the second element's, not the length.
  if (node.items.size() < 4) {
    return std::unexpected(error_after(
        node, "invalid length " + std::to_string(node.items.size()) + ", expected an array of length 4"));
  }
  return out;
}

// Only a JSON string or null (none).
Read<std::optional<std::string>> read_optional_text(const Node& node) {
  return read_optional(node, &read_string);
}

}  // namespace

Read<PrintSetup> Decoder<PrintSetup>::read(const Node& node) {
  // Built on the first call and reused by later ones, like the other tables below.
  static const RecordFields<PrintSetup> record_fields{
      .name = "PrintSetup",
      .fields = {field("paper", &PrintSetup::paper, Presence::Required),
                 field("landscape", &PrintSetup::landscape, Presence::Required),
                 field("margins", &PrintSetup::margins, &read_margins, Presence::Required)},
      .array_form = ArrayForm::Accepted,
      .surplus = Surplus::InvalidLength,
  };
  return read_record(node, record_fields);
}

Read<Properties> Decoder<Properties>::read(const Node& node) {
  static const RecordFields<Properties> record_fields{
      .name = "Properties",
      .fields = {field("title", &Properties::title), field("author", &Properties::author),
                 field("subject", &Properties::subject), field("keywords", &Properties::keywords)},
      .array_form = ArrayForm::Accepted,
      .surplus = Surplus::InvalidLength,
  };
  return read_record(node, record_fields);
}

Read<OutlineItem> Decoder<OutlineItem>::read(const Node& node) {
  // An item without y_mm is refused rather than placed at the member's default of 0.
  static const RecordFields<OutlineItem> record_fields{
      .name = "OutlineItem",
      .fields = {field("level", &OutlineItem::level, Presence::Required),
                 field("title", &OutlineItem::title, Presence::Required),
                 field("page", &OutlineItem::page, Presence::Required),
                 field("y_mm", &OutlineItem::y_mm, Presence::Required)},
      .array_form = ArrayForm::Accepted,
      .surplus = Surplus::InvalidLength,
  };
  return read_record(node, record_fields);
}

Read<PdfOptions> Decoder<PdfOptions>::read(const Node& node) {
  // Only path is required. A null password becomes none, which PdfProtection treats like an empty
  // one.
  static const RecordFields<PdfOptions> record_fields{
      .name = "PdfOptions",
      .fields = {field("path", &PdfOptions::path, Presence::Required),
                 field("password", &PdfOptions::password, &read_optional_text),
                 field("no_print", &PdfOptions::no_print), field("no_copy", &PdfOptions::no_copy),
                 field("no_edit", &PdfOptions::no_edit), field("sign", &PdfOptions::sign),
                 field("properties", &PdfOptions::properties),
                 field("outline", &PdfOptions::outline)},
      .array_form = ArrayForm::Accepted,
      .min_elements = 1,
      .surplus = Surplus::InvalidLength,
  };
  return read_record(node, record_fields);
}

Read<PdfPostProcessOptions> Decoder<PdfPostProcessOptions>::read(const Node& node) {
  // output_path is required even for writing back over pdf_path: that is asked for with an empty
  // string, not by leaving the key out.
  static const RecordFields<PdfPostProcessOptions> record_fields{
      .name = "PdfPostProcessOptions",
      .fields = {field("pdf_path", &PdfPostProcessOptions::pdf_path, Presence::Required),
                 field("output_path", &PdfPostProcessOptions::output_path, Presence::Required)},
      .array_form = ArrayForm::Accepted,
      .surplus = Surplus::InvalidLength,
  };
  return read_record(node, record_fields);
}

}  // namespace torvane::json
