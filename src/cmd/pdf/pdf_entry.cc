#include "cmd/pdf/pdf_entry.h"

#include <algorithm>

namespace torvane {
namespace {

// How many references to each of `targets` the document's objects and its trailer hold. The
// cross-reference streams are passed over: their dictionaries repeat the trailer's entries.
std::vector<std::size_t> count_references(QPDF& pdf, const std::vector<QPDFObjGen>& targets) {
  std::vector<std::size_t> counts(targets.size(), 0);
  // qpdf's walk over a dictionary passes over entries whose value is null, and a reference to a
  // missing object reads as null: such a target is looked for in the whole entry map.
  const bool target_missing = std::any_of(targets.begin(), targets.end(),
                                          [&](const QPDFObjGen& id) { return pdf.getObjectByObjGen(id).isNull(); });
  std::vector<QPDFObjectHandle> pending;  // direct arrays and dictionaries still to look into
  auto visit = [&](QPDFObjectHandle& value) {
    if (value.isIndirect()) {
      const QPDFObjGen id = value.getObjGen();
      for (std::size_t i = 0; i < targets.size(); ++i) counts[i] += targets[i] == id;
    } else if (value.isArray() || value.isDictionary()) {
      pending.push_back(value);
    }
  };
  auto walk = [&](QPDFObjectHandle container) {
    pending.push_back(std::move(container));
    while (!pending.empty()) {
      QPDFObjectHandle value = std::move(pending.back());
      pending.pop_back();
      if (value.isArray()) {
        for (auto item : value.aitems()) visit(item);
      } else if (target_missing) {
        for (auto& [key, item] : value.getDictAsMap()) visit(item);
      } else {
        for (auto& [key, item] : value.ditems()) visit(item);
      }
    }
  };
  for (auto& object : pdf.getAllObjects()) {
    if (object.isStream()) {
      auto dictionary = object.getDict();
      if (!dictionary.getKey("/Type").isNameAndEquals("/XRef")) walk(dictionary);
    } else if (object.isArray() || object.isDictionary()) {
      walk(object);
    }
  }
  walk(pdf.getTrailer());
  return counts;
}

}  // namespace

void PdfEntry::store(QPDF& pdf, QPDFObjectHandle value) const {
  if (reference_ && !shared_) {
    pdf.replaceObject(*reference_, value);
    return;
  }
  QPDFObjectHandle holder = holder_;
  holder.replaceKey(key_, own_value_indirect_ ? pdf.makeIndirectObject(value) : value);
}

Result<std::vector<PdfEntry>> open_pdf_entries(QPDF& pdf, std::initializer_list<PdfEntryWanted> wanted) {
  std::vector<PdfEntry> entries;
  entries.reserve(wanted.size());
  std::vector<QPDFObjGen> targets;
  for (const PdfEntryWanted& want : wanted) {
    PdfEntry entry;
    entry.holder_ = want.holder;
    entry.key_ = want.key;
    entry.own_value_indirect_ = want.own_value_indirect;
    QPDFObjectHandle value = entry.holder_.getKey(want.key);
    if (value.isIndirect()) {
      entry.reference_ = value.getObjGen();
      targets.push_back(value.getObjGen());
    }
    const bool right_kind = want.kind == PdfValueKind::Array ? value.isArray() : value.isDictionary();
    if (entry.reference_ && !right_kind && !(value.isNull() && want.missing_is_absent)) {
      return fail(std::string(want.wrong_kind));
    }
    // A value held in the holder itself is the holder's alone: one of another kind is replaced.
    if (!right_kind) value = QPDFObjectHandle::newNull();
    entry.value_ = value;
    entries.push_back(std::move(entry));
  }
  if (!targets.empty()) {
    const auto counts = count_references(pdf, targets);
    std::size_t next = 0;
    for (PdfEntry& entry : entries) {
      if (entry.reference_) entry.shared_ = counts[next++] > 1;
    }
  }
  return entries;
}

}  // namespace torvane
