#include "cmd/files/file_extension.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(FileExtension, FollowsTheFinalComponentsLastDot) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"/d/photo.JPG", "JPG"}, {"/d/archive.tar.gz", "gz"}, {"/d/name.", ""},
      {"/d/README", std::nullopt}, {"/d/..", std::nullopt}, {"/d/.", std::nullopt},
      {"/d.x/file", std::nullopt}, {"/d/..x", "x"}, {"plain.md", "md"}, {"/d/a.pdf/", "pdf"},
      {"", std::nullopt}, {"/d/a.\xff", std::nullopt},
      // A dot-file is hidden and has no extension, whatever follows its dot.
      {"/d/.png", std::nullopt}, {"/d/.pdf", std::nullopt}, {".xmd", std::nullopt}, {"/d/.a.pdf", "pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
  }
}

// The watch's format goes by the text after the last dot, a leading one included.
TEST(FileExtension, ALeadingDotCanStartTheExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"/d/.pdf", "pdf"}, {".xmd", "xmd"}, {"/d/.a.pdf", "pdf"}, {"/d/a.PDF", "PDF"},
      {"/d/README", std::nullopt}, {"/d/..", std::nullopt}, {"/d/.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.path, LeadingDot::StartsExtension), c.extension) << c.path;
  }
}

}  // namespace
}  // namespace torvane
