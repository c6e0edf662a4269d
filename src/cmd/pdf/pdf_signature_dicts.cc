#include "cmd/pdf/pdf_signature_dicts.h"

#include <algorithm>
#include <limits>
#include <set>


#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_text.h"

namespace torvane {

namespace {

// The facts of a signature dictionary, when `object` is one with a direct /ByteRange of four
// non-negative integers.
std::optional<SignatureDictInfo> signature_dict_info(QPDFObjectHandle object) {
  if (!object.isDictionary() || object.isStream()) return std::nullopt;
  auto range = object.getKey("/ByteRange");
  if (range.isIndirect() || !range.isArray() || range.getArrayNItems() != 4) return std::nullopt;
  SignatureDictInfo info;
  for (int i = 0; i < 4; ++i) {
    auto item = range.getArrayItem(i);
    if (item.isIndirect() || !item.isInteger() || item.getIntValue() < 0) return std::nullopt;
    info.byte_range[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(item.getIntValue());
  }
  auto direct_text = [](QPDFObjectHandle value) -> std::optional<std::string> {
    if (value.isIndirect() || !value.isString()) return std::nullopt;
    return decode_pdf_text(value.getStringValue());
  };
  if (auto date = direct_text(object.getKey("/M"))) info.signed_at = parse_pdf_date(*date);
  info.reason = direct_text(object.getKey("/Reason"));
  if (info.reason && info.reason->empty()) info.reason.reset();
  return info;
}

// The objects of `pdf` that can hold a "/ByteRange" standing at one of `name_offsets`: for
// each, the object written last before it, by the cross-reference table; and every object kept
// in an object stream, whose bytes the offsets cannot speak for.
std::vector<QPDFObjectHandle> objects_holding(QPDF& pdf, const std::vector<std::uint64_t>& name_offsets) {
  std::vector<std::pair<qpdf_offset_t, QPDFObjGen>> placed;
  std::set<QPDFObjGen> chosen;
  for (const auto& [id, entry] : pdf.getXRefTable()) {
    if (entry.getType() == 1) placed.emplace_back(entry.getOffset(), id);
    else if (entry.getType() == 2) chosen.insert(id);
  }
  std::sort(placed.begin(), placed.end());
  for (const std::uint64_t offset : name_offsets) {
    auto after = std::upper_bound(placed.begin(), placed.end(), static_cast<qpdf_offset_t>(offset),
                                  [](qpdf_offset_t value, const auto& item) { return value < item.first; });
    if (after != placed.begin()) chosen.insert(std::prev(after)->second);
  }
  std::vector<QPDFObjectHandle> objects;
  objects.reserve(chosen.size());
  for (const QPDFObjGen& id : chosen) objects.push_back(pdf.getObjectByObjGen(id));
  return objects;
}

}  // namespace

std::vector<SignatureDictInfo> read_signature_dictionaries(std::string_view bytes) {
  std::vector<SignatureDictInfo> found;
  try {
    QPDF pdf;
    load_pdf_document(pdf, bytes, "verification");
    if (is_encrypted(pdf)) return {};
    auto objects = pdf.getAllObjects();
    std::sort(objects.begin(), objects.end(),
              [](QPDFObjectHandle& x, QPDFObjectHandle& y) { return x.getObjGen() < y.getObjGen(); });
    for (auto& object : objects) {
      if (auto info = signature_dict_info(object)) found.push_back(std::move(*info));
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

std::optional<SignatureDictInfo> signed_revision_facts(UserFile& file, std::uint64_t file_size, const ByteRange& range,
                                                       const std::optional<std::vector<std::uint64_t>>& name_offsets) {
  const auto [a, b, c, d] = range;
  if (c > std::numeric_limits<std::uint64_t>::max() - d || c + d > file_size) return std::nullopt;
  try {
    QPDF pdf;
    load_pdf_document(pdf, file, c + d, "verification");
    if (is_encrypted(pdf)) return std::nullopt;
    std::vector<QPDFObjectHandle> objects;
    if (name_offsets) {
      std::vector<std::uint64_t> within;
      for (const std::uint64_t offset : *name_offsets) {
        if (offset < c + d) within.push_back(offset);
      }
      objects = objects_holding(pdf, within);
    } else {
      objects = pdf.getAllObjects();
    }
    std::sort(objects.begin(), objects.end(),
              [](QPDFObjectHandle& x, QPDFObjectHandle& y) { return x.getObjGen() < y.getObjGen(); });
    for (auto& object : objects) {
      auto info = signature_dict_info(object);
      if (info && info->byte_range == range) return info;
    }
  } catch (const std::exception&) {
    // A document qpdf cannot read, or a file that cannot be read, has no facts to give.
  }
  return std::nullopt;
}

}  // namespace torvane
