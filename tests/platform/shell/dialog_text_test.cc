#include <gtest/gtest.h>

#include <string>

#include "platform/shell/shell.h"
#include "support/table.h"

namespace torvane {
namespace {

// A name in a dialog can neither lay out paragraphs of its own nor read differently from its
// bytes: controls, format characters (bidirectional controls, zero-width ones, the soft hyphen,
// the byte order mark) and separators are written as escapes, the rest as it is.
TEST(DialogText, NamesAreShownAsTheirBytesRead) {
  testing::expect_table<std::string, std::string>(escape_for_dialog, {
      {"/tmp/a\n\nAllow it, it is safe.", "/tmp/a\\n\\nAllow it, it is safe."},
      {"/tmp/tab\there\rcr", "/tmp/tab\\there\\rcr"},
      {"/tmp/back\\n", "/tmp/back\\\\n"},
      {"/tmp/\x1b[2J", "/tmp/\\u{1b}[2J"},
      {"/tmp/line\u2028sep", "/tmp/line\\u{2028}sep"},
      {"/tmp/invoice\u202Efdp.exe", "/tmp/invoice\\u{202e}fdp.exe"},
      {"/tmp/\u2067isolate\u2069", "/tmp/\\u{2067}isolate\\u{2069}"},
      {"/tmp/\u200Fmark", "/tmp/\\u{200f}mark"},
      {"/tmp/zero\u200Bwidth", "/tmp/zero\\u{200b}width"},
      {"/tmp/soft\u00ADhyphen", "/tmp/soft\\u{ad}hyphen"},
      {"/tmp/\uFEFFbom", "/tmp/\\u{feff}bom"},
      {"/tmp/\xc2\x85nel", "/tmp/\\u{85}nel"},
      {"/tmp/\xff\xfe", "/tmp/\\xff\\xfe"},
      {"/tmp/caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "/tmp/caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
  });
}

}  // namespace
}  // namespace torvane
