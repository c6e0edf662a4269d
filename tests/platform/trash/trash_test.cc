/*
 * Compares the whole text made for a trash info file, date and closing newline included. Escaping
 * works byte by byte in upper-case hex, so the two bytes \xC3\xA9 become %C3%A9, and a lone \xFF
 * becomes %FF.
 */
#include "platform/trash/trash.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane {
namespace {

TEST(TrashInfo, EscapesEveryByteButUnreservedOnesAndSlashes) {
  struct Case {
    std::string path;
    std::string recorded;
  };
  const Case cases[] = {
      {"/home/u/notes/a-b_c.d~e", "/home/u/notes/a-b_c.d~e"},
      {"/home/u/my notes/100%.md", "/home/u/my%20notes/100%25.md"},
      {"rel/\xC3\xA9t\xC3\xA9.md", "rel/%C3%A9t%C3%A9.md"},
      {"/x/line\nbreak=[Trash Info]", "/x/line%0Abreak%3D%5BTrash%20Info%5D"},
      {"/x/\xFF", "/x/%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trash_info_text(c.path, "2026-12-15T21:00:00"),
              "[Trash Info]\nPath=" + c.recorded + "\nDeletionDate=2026-12-15T21:00:00\n")
        << c.path;
  }
}

}  // namespace
}  // namespace torvane
