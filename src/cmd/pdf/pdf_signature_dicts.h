// The signature dictionaries of a PDF as its parser reads them: the byte range each one names,
// its signing time and reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pdf/pdf_signature_check.h"
#include "lib/access/user_file.h"

namespace torvane {

struct SignatureDictInfo {
  std::optional<std::uint64_t> signed_at;
  ByteRange byte_range{};
  std::optional<std::string> reason;
};

// The dictionaries with a direct /ByteRange of four non-negative integers, in object order, of
// the document the bytes hold; none when it does not load or is encrypted.
std::vector<SignatureDictInfo> read_signature_dictionaries(std::string_view pdf);

// The facts of the dictionary that carries `range`, read from the revision the range signed (the
// file's first c + d bytes), so an update appended after signing cannot change them.
std::optional<SignatureDictInfo> signed_revision_facts(std::string_view file, const ByteRange& range);

// The same from the open file, the revision read where it lies. Only the objects that can hold
// the dictionary are parsed: each object a "/ByteRange" name of `name_offsets` stands in (their
// offsets in the file), and those in object streams. Without the offsets (there were too many)
// every object is. A failed read of the file gives none.
std::optional<SignatureDictInfo> signed_revision_facts(UserFile& file, std::uint64_t file_size, const ByteRange& range,
                                                       const std::optional<std::vector<std::uint64_t>>& name_offsets);

}  // namespace torvane
