// Errors as values: a kind and a text position travel with the error through early returns and
// added context, so a caller several frames up can still tell failures apart.
#include <gtest/gtest.h>

#include <string>

#include "util/error.h"

namespace torvane {
namespace {

enum class Failure { Missing = 1, Refused };

Result<int> inner(bool refuse) {
  if (refuse) return fail_kind(Failure::Refused, Error::os(EACCES));
  return 7;
}

Result<int> outer(bool refuse) {
  const int value = TV_TRY_MAP(inner(refuse), add_context("/some/file"));
  return value + 1;
}

TEST(ErrorKind, SurvivesEarlyReturnAndContext) {
  const Result<int> refused = outer(true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Failure::Refused));
  EXPECT_FALSE(refused.error().is(Failure::Missing));
  EXPECT_EQ(refused.error().os_code, EACCES);
  EXPECT_EQ(refused.error().message, "/some/file: " + os_error_text(EACCES));

  const Result<int> done = outer(false);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 8);
}

enum class Other { Zero, One, Two };

TEST(ErrorKind, PlainErrorsHaveNone) {
  EXPECT_TRUE(Error::text("nope").kind.empty());
  EXPECT_FALSE(Error::text("nope").is(Failure::Missing));
  EXPECT_FALSE(Error::text("nope").is(Other::Zero));  // no kind is not the first value of any enum
}

TEST(ErrorKind, EqualValuesOfTwoEnumsAreDifferentKinds) {
  const Error refused = Error::of_kind(Failure::Refused, Error::text("x"));
  ASSERT_EQ(static_cast<int>(Failure::Refused), static_cast<int>(Other::Two));
  EXPECT_TRUE(refused.is(Failure::Refused));
  EXPECT_FALSE(refused.is(Other::Two));
  EXPECT_NE(refused.kind, Error::of_kind(Other::Two, Error::text("x")).kind);
  EXPECT_TRUE(refused.with_context("ctx").is(Failure::Refused));
}

TEST(ErrorPosition, PlacedTextNamesLineAndColumn) {
  const Error placed = Error::at("trailing comma", TextPosition{3, 9});
  EXPECT_EQ(placed.placed_text(), "trailing comma at line 3 column 9");
  EXPECT_EQ(placed.with_context("settings").placed_text(), "settings: trailing comma at line 3 column 9");
  EXPECT_EQ(Error::at("missing field `x`", std::nullopt).placed_text(), "missing field `x`");
}

}  // namespace
}  // namespace torvane
