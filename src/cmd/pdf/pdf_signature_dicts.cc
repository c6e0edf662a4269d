#include "cmd/pdf/pdf_signature_dicts.h"

#include <algorithm>
#include <limits>

#include "cmd/pdf/pdf_document.h"

namespace torvane {

std::vector<SignatureDictInfo> read_signature_dictionaries(std::string_view bytes) {
  std::vector<SignatureDictInfo> found;
  try {
    QPDF pdf;
    load_pdf_document(pdf, bytes, "verification");
    if (is_encrypted(pdf)) return {};
    auto objects = pdf.getAllObjects();
    std::sort(objects.begin(), objects.end(),
              [](QPDFObjectHandle& x, QPDFObjectHandle& y) { return x.getObjGen() < y.getObjGen(); });
    auto direct_text = [](QPDFObjectHandle value) -> std::optional<std::string> {
      if (value.isIndirect() || !value.isString()) return std::nullopt;
      return decode_pdf_text(value.getStringValue());
    };
    for (auto& object : objects) {
      if (!object.isDictionary() || object.isStream()) continue;
      auto range = object.getKey("/ByteRange");
      if (range.isIndirect() || !range.isArray() || range.getArrayNItems() != 4) continue;
      SignatureDictInfo info;
      bool ok = true;
      for (int i = 0; i < 4 && ok; ++i) {
        auto item = range.getArrayItem(i);
        ok = !item.isIndirect() && item.isInteger() && item.getIntValue() >= 0;
        if (ok) info.byte_range[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(item.getIntValue());
      }
      if (!ok) continue;
      if (auto date = direct_text(object.getKey("/M"))) info.signed_at = parse_pdf_date(*date);
      info.reason = direct_text(object.getKey("/Reason"));
      if (info.reason && info.reason->empty()) info.reason.reset();
      found.push_back(std::move(info));
    }
  } catch (const std::exception&) {
    // A document qpdf cannot read gives what was found before the fault.
  }
  return found;
}

std::optional<SignatureDictInfo> signed_revision_facts(std::string_view file, const ByteRange& range) {
  const auto [a, b, c, d] = range;
  if (c > std::numeric_limits<std::uint64_t>::max() - d || c + d > file.size()) return std::nullopt;
  for (auto& info : read_signature_dictionaries(file.substr(0, c + d))) {
    if (info.byte_range == range) return std::move(info);
  }
  return std::nullopt;
}

}  // namespace torvane
