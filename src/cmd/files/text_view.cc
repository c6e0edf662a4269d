/*
 * Reads the start of a regular file, decides whether it is text, and makes it valid UTF-8 for a
 * JSON reply. Both public reads end in the same helper, which compares the size taken from the
 * open file with the bytes it got to tell a cut file from a whole one.
 */
#include "cmd/files/text_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {
namespace fs = std::filesystem;

std::string reply_json(const TextFileContent& content) {
  static const json::OutFields<TextFileContent> fields{
      .fields = {json::out_field("text", &TextFileContent::text), json::out_field("size", &TextFileContent::size),
                 json::out_field("truncated", &TextFileContent::truncated),
                 json::out_field("binary", &TextFileContent::binary), json::out_field("lossy", &TextFileContent::lossy),
                 json::out_field("crlf", &TextFileContent::crlf)},
  };
  std::string out;
  out.reserve(content.text.size() + 128);
  json::append_record(out, content, fields);
  return out;
}

namespace {

Result<TextFileContent> read_text_from(UserFile& file, std::uint64_t size) {
  TextFileContent content;
  content.size = size;
  std::string bytes = TV_TRY(file.read(kTextViewCap));
  const std::uint64_t read = bytes.size();
  // A binary answer carries the size but no text, and its other flags stay false even for a file
  // over the cap.
  if (looks_binary(std::string_view(bytes).substr(0, kBinarySniffLength))) {
    content.binary = true;
    return content;
  }
  content.truncated = content.size > read;
  if (auto error = utf8_error(bytes)) {
    // A character split by the cap is dropped, not repaired. If a two-byte character starts at the
    // last of the 2,097,152 bytes, the text ends one byte earlier and `lossy` stays false. The
    // same broken end in a file read whole is real damage and gets replaced.
    const bool cut_by_cap = content.size > read && error->incomplete();
    if (cut_by_cap) {
      bytes.resize(error->valid_up_to);
    } else {
      bytes = to_utf8_lossy(bytes);
      content.lossy = true;
    }
  }
  // One CR LF is enough, so mixed line ends set the flag too.
  content.crlf = bytes.find("\r\n") != std::string::npos;
  content.text = std::move(bytes);
  return content;
}

}  // namespace

Result<TextFileContent> read_text_capped(const ReadablePath& checked) {
  // The size is the open file's.
  auto file = UserFile::open_checked(checked);
  if (!file) {
    // A FIFO, socket or device (refused by UserFile) is no file, as a look at it would say.
    if (file.error().os_code == EINVAL) return fail("Not a file");
    return std::unexpected(std::move(file.error()));
  }
  return read_text_capped(*file);
}

Result<TextFileContent> read_text_capped(UserFile& file) {
  if (!file.regular()) return fail("Not a file");
  return read_text_from(file, file.size());
}

}  // namespace torvane
