// The text values of a PDF's signature dictionary as they are stored: its dates and its text
// strings, read from their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// Unix seconds of a PDF date ("D:YYYYMMDDHHmmSS+HH'mm'", trailing fields optional); none for a
// malformed date or one before 1970.
std::optional<std::uint64_t> parse_pdf_date(std::string_view text);

// A PDF text string as UTF-8: UTF-16BE after FE FF, UTF-8 after EF BB BF (the mark kept),
// PDFDocEncoding otherwise; none when the bytes do not decode.
std::optional<std::string> decode_pdf_text(std::string_view bytes);

}  // namespace torvane
