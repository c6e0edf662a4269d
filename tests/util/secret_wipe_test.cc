#include "util/secret_wipe.h"

#include <gtest/gtest.h>

#include "support/freed_blocks.h"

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

// A text that shrank keeps its old bytes past its end, within its buffer: the wipe reaches them.
TEST(WipeSecret, ReachesTheWholeBuffer) {
  std::string text(100, 's');
  text.resize(10);
  const char* buffer = text.data();
  wipe_secret(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), buffer);  // still ours to read
  EXPECT_TRUE(all_zero(buffer, 100));
}

// A secret grown past its buffer leaves no copy in the buffer it let go of; a plain string grown
// the same way does, as the watch shows.
TEST(WipeSecret, GrowingAStringLeavesNoOldBuffer) {
  const std::string secret = "pw-of-forty-bytes-0123456789abcdefghijk";
  for (const bool wiped : {true, false}) {
    std::string text = secret;
    text.shrink_to_fit();
    const std::size_t larger = text.capacity() * 4;
    testing::FreedBlocksWatch watch(secret);
    if (wiped) {
      reserve_secret(text, larger);
    } else {
      text.reserve(larger);
    }
    EXPECT_GE(text.capacity(), larger);
    EXPECT_EQ(watch.found(), wiped ? 0u : 1u);
    EXPECT_EQ(text, secret);
    wipe_secret(text);
  }
}

}  // namespace
}  // namespace torvane
