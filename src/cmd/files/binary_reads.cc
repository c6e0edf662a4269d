#include "cmd/files/binary_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cmd/files/file_extension.h"
#include "cmd/files/text_files.h"
#include "lib/access/path_grants.h"
#include "util/base64.h"
#include "util/media_types.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;

std::string_view media_type_for(std::string_view path) {
  const auto extension = file_extension(path);
  if (!extension) return "application/octet-stream";
  return media_type_of(to_lower(*extension), MediaUse::BinaryRead).value_or("application/octet-stream");
}

Result<void> check_pdf_size(std::uint64_t size) {
  if (size <= kPdfSizeLimit) return {};
  return fail(fmt::format("PDF is too large to open ({} MB; limit {} MB)", size / 1'048'576, kPdfSizeLimit / 1'048'576));
}

namespace {

Result<std::string> read_capped_pdf_from(UserFile& file) {
  TV_TRY(check_pdf_size(file.size()));
  // One byte past the limit is enough to tell that the file grew after it was measured.
  auto read = TV_TRY(file.read(kPdfSizeLimit + 1));
  std::string bytes = std::move(read);
  if (bytes.size() > kPdfSizeLimit) return fail("PDF is too large to open");
  return bytes;
}

Result<std::string> read_pdf_from(UserFile& file) {
  std::string bytes = TV_TRY(read_capped_pdf_from(file));
  const std::size_t window = std::min<std::size_t>(bytes.size(), 1024);
  if (bytes.size() < 5 || std::string_view(bytes).substr(0, window).find("%PDF-") == std::string_view::npos) {
    return fail("Not a PDF file");
  }
  return bytes;
}

}  // namespace

Result<std::string> read_capped_pdf(const ReadablePath& checked) {
  auto file = TV_TRY(UserFile::open_checked(checked));
  return read_capped_pdf_from(file);
}

Result<std::string> read_pdf_file(const ReadablePath& checked) {
  auto file = TV_TRY(UserFile::open_checked(checked));
  return read_pdf_from(file);
}

Result<std::string> read_file_base64_json(const ReadablePath& norm) {
  auto file = TV_TRY(UserFile::open_checked(norm));
  // Neither the media type nor Base64 holds a byte that JSON escapes.
  const std::string_view type = media_type_for(norm.display());
  std::string out;
  out.reserve(type.size() + (file.size() + 2) / 3 * 4 + 20);
  out += "\"data:";
  out += type;
  out += ";base64,";
  // Read in blocks and encoded three bytes at a time; the one or two bytes left over wait for
  // the next block, and only the last ones are padded.
  std::array<char, 3 << 15> block;
  std::size_t held = 0;
  for (;;) {
    const std::size_t got = TV_TRY(file.read_some(block.data() + held, block.size() - held));
    if (got == 0) break;
    held += got;
    const std::size_t whole = held / 3 * 3;
    append_base64(out, std::string_view(block.data(), whole));
    std::memmove(block.data(), block.data() + whole, held - whole);
    held -= whole;
  }
  append_base64(out, std::string_view(block.data(), held));
  out += '"';
  return out;
}

}  // namespace torvane
