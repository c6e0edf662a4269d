// The records the PDF commands take from the page, with the forms their readers accept (object
// or array form, exact lengths, null only where a field is optional), and the margin rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/access/user_path.h"
#include "util/error.h"
#include "util/json_record.h"

namespace torvane {

struct PrintSetup {
  std::string paper;
  bool landscape = false;
  std::array<double, 4> margins{};
};

struct Properties {
  std::string title;
  std::string author;
  std::string subject;
  std::string keywords;
};

struct OutlineItem {
  std::uint8_t level = 0;
  std::string title;
  std::uint64_t page = 0;  // zero-based
  double y_mm = 0;         // from the top of the page
};

struct PdfOptions {
  static constexpr bool kNamesUserPaths = true;
  UserPath path;
  std::optional<std::string> password;
  bool no_print = false;
  bool no_copy = false;
  bool no_edit = false;
  bool sign = false;
  std::optional<Properties> properties;
  std::vector<OutlineItem> outline;
};

struct PdfPostProcessOptions {
  static constexpr bool kNamesUserPaths = true;
  UserPath pdf_path;
  UserPath output_path;  // empty: write back over pdf_path
};

// Each margin finite and within 0 to 60, tested in order: else "Invalid print margins".
Result<void> check_print_margins(const std::array<double, 4>& margins);

}  // namespace torvane

namespace torvane::json {

template <>
struct Decoder<PrintSetup> {
  static Read<PrintSetup> read(const Node& node);
};
template <>
struct Decoder<Properties> {
  static Read<Properties> read(const Node& node);
};
template <>
struct Decoder<OutlineItem> {
  static Read<OutlineItem> read(const Node& node);
};
template <>
struct Decoder<PdfOptions> {
  static Read<PdfOptions> read(const Node& node);
};
template <>
struct Decoder<PdfPostProcessOptions> {
  static Read<PdfPostProcessOptions> read(const Node& node);
};

}  // namespace torvane::json
