#include "util/secret_wipe.h"

#include <gtest/gtest.h>

#include "support/freed_blocks.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "util/json.h"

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

// The watch sees a block however it goes back: by operator delete, by std::free (arenas, C
// libraries), moved by realloc, and a short text inside the heap object that holds it.
TEST(FreedBlocksWatch, SeesEveryWayABlockIsFreed) {
  const std::string secret = "pw-Zq7x3";
  // The block is handed to the compiler as read, so the copy into it is not dropped.
  const auto place = [&](void* block) {
    std::memcpy(block, secret.data(), secret.size());
    asm volatile("" : : "r"(block) : "memory");
  };
  struct Case {
    const char* what;
    std::function<void()> free_one;
  };
  const Case cases[] = {
      {"operator delete", [&] {
         char* block = new char[64];
         place(block);
         delete[] block;
       }},
      {"std::free", [&] {
         void* block = std::malloc(64);
         place(block);
         std::free(block);
       }},
      {"realloc moving the block", [&] {
         void* block = std::malloc(64);
         place(block);
         void* moved = std::realloc(block, std::size_t{1} << 20);
         wipe_secret(moved, std::size_t{1} << 20);
         std::free(moved);
       }},
      {"a short text inside a JSON value", [&] { json::Value value(secret); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FreedBlocksWatch watch(secret);
    c.free_one();
    EXPECT_EQ(watch.found(), 1u);
  }
}

}  // namespace
}  // namespace torvane
