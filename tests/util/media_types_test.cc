/*
 * Checks the lookup between file extensions and media types in both directions, where the answer
 * depends on the use as well as on the name.
 */
#include "util/media_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace torvane {
namespace {

struct MediaCase {
  std::string_view extension;
  MediaUse use;
  // Holds nullopt where the use does not know the extension, the same answer the lookup gives.
  std::optional<std::string_view> media_type;
};

// Each use keeps the set its replies have always had: a use never sees another's extensions.
TEST(MediaTypes, EachUseKnowsOnlyItsOwnExtensions) {
  // The same extension is asked under several uses: jpg has a type as an Asset but not as a
  // UiFile, and jpeg has one for ImageRead but not as an Asset.
  const MediaCase cases[] = {
      {"html", MediaUse::UiFile, "text/html"},        {"mjs", MediaUse::UiFile, "text/javascript"},
      {"woff2", MediaUse::UiFile, "font/woff2"},      {"svg", MediaUse::UiFile, "image/svg+xml"},
      {"jpg", MediaUse::UiFile, std::nullopt},        {"pdf", MediaUse::UiFile, std::nullopt},
      {"jpg", MediaUse::Asset, "image/jpeg"},         {"jpeg", MediaUse::Asset, std::nullopt},
      {"avif", MediaUse::Asset, "image/avif"},        {"html", MediaUse::Asset, std::nullopt},
      {"jpeg", MediaUse::ImageRead, "image/jpeg"},    {"bmp", MediaUse::ImageRead, "image/bmp"},
      {"avif", MediaUse::ImageRead, std::nullopt},    {"mp4", MediaUse::ImageRead, std::nullopt},
      {"mov", MediaUse::BinaryRead, "video/quicktime"}, {"pdf", MediaUse::BinaryRead, "application/pdf"},
      {"bmp", MediaUse::BinaryRead, std::nullopt},    {"PNG", MediaUse::BinaryRead, std::nullopt},
      {"", MediaUse::BinaryRead, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_type_of(c.extension, c.use), c.media_type)
        << c.extension << " for use " << static_cast<int>(c.use);
  }
}

TEST(MediaTypes, AMediaTypeWritesItsFirstExtensionForTheUse) {
  // The answer must be jpg, since the table above shows that jpeg is not an Asset extension.
  EXPECT_EQ(extension_of("image/jpeg", MediaUse::Asset), "jpg");
  EXPECT_EQ(extension_of("image/svg+xml", MediaUse::Asset), "svg");
  // A type that another use knows still gives no extension here: html belongs to UiFile.
  EXPECT_EQ(extension_of("text/html", MediaUse::Asset), std::nullopt);
  EXPECT_EQ(extension_of("video/mp4", MediaUse::BinaryRead), "mp4");
}

}  // namespace
}  // namespace torvane
