#include "util/secret_wipe.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace torvane {
namespace {

bool all_zero(const char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != '\0') return false;
  }
  return true;
}

// A moved-from or assigned-from secret keeps no byte of its text where it lived: inside the
// object for a short text, in its own buffer for a long one.
TEST(SecretText, MovesLeaveNoBytesBehind) {
  for (const std::string& text : {std::string("pw12345"), std::string(200, 's')}) {
    SCOPED_TRACE(text.size());
    SecretText source(text);
    const char* storage = source.text().data();
    SecretText moved(std::move(source));
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(all_zero(storage, text.size()));

    SecretText assigned_from(text);
    const char* other = assigned_from.text().data();
    SecretText target("old");
    target = std::move(assigned_from);
    EXPECT_EQ(target, text);
    EXPECT_TRUE(all_zero(other, text.size()));

    std::string plain = text;
    const char* plain_storage = plain.data();
    const SecretText taken(std::move(plain));
    EXPECT_EQ(taken, text);
    // A long text's buffer went with the move; a short one stayed in `plain`, now wiped.
    if (plain_storage == plain.data()) {
      EXPECT_TRUE(all_zero(plain_storage, text.size()));
    }
  }
}

}  // namespace
}  // namespace torvane
