// The top-level entries of a dictionary in a written PDF, read from its bytes without a PDF
// library: each key and where its value begins and ends. Values are skipped by PDF syntax, so
// the text of a string is never read as a key. Kept apart from qpdf so that the fuzz build reaches it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace torvane {

struct DictionaryEntry {
  std::string_view key;
  // A reference's value runs to its "R".
  std::size_t value_begin = 0, value_end = 0;
};

struct DictionaryFault {
  std::string_view key;  // the entry being read when the syntax broke; empty before the first
};

// The dictionary of the object "N G obj <<" … ">>" whose number starts right at `at`.
std::optional<DictionaryFault> scan_object_dictionary(std::string_view file, std::size_t at,
                                                      std::vector<DictionaryEntry>& entries);

// The dictionary "<<" … ">>" that begins at `at`, after any white space.
std::optional<DictionaryFault> scan_dictionary(std::string_view file, std::size_t at,
                                               std::vector<DictionaryEntry>& entries);

}  // namespace torvane
