// Files that are not text, handed to the page: any file as a data URL typed by its extension,
// and PDF files as raw bytes under a size limit and a signature test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::uint64_t kPdfSizeLimit = 536'870'912;  // 512 MiB, "512 MB" in messages

// "image/jpeg", "video/quicktime", … by lower-cased extension; "application/octet-stream"
// for any other extension and for none.
std::string_view media_type_for(std::string_view path);

// The size limit every PDF read shares: "PDF is too large to open (N MB; limit 512 MB)" past it.
Result<void> check_pdf_size(std::uint64_t size);
// The bytes of a checked path, refused past that limit.
Result<std::string> read_capped_pdf(const ReadablePath& checked);
// The same, then "%PDF-" within the first 1024.
Result<std::string> read_pdf_file(const ReadablePath& checked);

// The command read_file_base64, run on the blocking pool once the row's gate passed the path
// (read_pdf_bytes answers read_pdf_file): the data URL as its JSON string text, encoded
// straight into the one buffer the reply is sent from.
Result<std::string> read_file_base64_json(const ReadablePath& checked);

}  // namespace torvane
