// Entries of a document's dictionaries that an edit changes and writes back. The file decides
// whether an entry holds its value or refers to an object, and to which one: a reference may lead
// to the page itself, to a content stream, or to an array another page uses too. So the edits
// change such an entry only through this: a reference must lead to an object of the kind the
// entry needs (or to a missing one), and that object is rewritten in place only when nothing else
// in the file refers to it; a shared object is left as it is and the entry gets a copy of its
// own. A value held in the holder itself is the holder's alone: one of another kind counts as none.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "util/error.h"

namespace torvane {

enum class PdfValueKind { Array, Dictionary };

struct PdfEntryWanted {
  QPDFObjectHandle holder;  // the trailer or a dictionary object
  std::string key;
  PdfValueKind kind;
  std::string_view wrong_kind;  // the refusal when a reference leads to another kind
  bool missing_is_absent = true;  // a reference to a missing object reads as no value, else is refused
  bool own_value_indirect = false;  // a value set in the holder itself is added as a new object
};

class PdfEntry {
 public:
  // The array or dictionary the entry holds or refers to; null when there is none.
  QPDFObjectHandle value() const { return value_; }
  bool by_reference() const { return reference_.has_value(); }

  // Writes `value` (a direct array or dictionary) back: into the referred object when the entry
  // alone refers to it, else into the holder. Throws qpdf's exceptions.
  void store(QPDF& pdf, QPDFObjectHandle value) const;

 private:
  friend Result<std::vector<PdfEntry>> open_pdf_entries(QPDF& pdf, std::initializer_list<PdfEntryWanted> wanted);
  PdfEntry() = default;

  QPDFObjectHandle holder_;
  std::string key_;
  QPDFObjectHandle value_;
  std::optional<QPDFObjGen> reference_;
  bool shared_ = false;
  bool own_value_indirect_ = false;
};

// The entries one edit changes, opened together before anything is changed, in the order given;
// the first reference to the wrong kind ends it with its refusal. Telling which referred objects are shared
// takes one pass over the document, made only when some entry is a reference. Throws qpdf's
// exceptions.
Result<std::vector<PdfEntry>> open_pdf_entries(QPDF& pdf, std::initializer_list<PdfEntryWanted> wanted);

}  // namespace torvane
