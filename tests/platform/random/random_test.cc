#include "platform/random/random.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(RandomBytes, FillsTheWholeRequest) {
  for (const std::size_t count : {0u, 1u, 32u, 100'000u}) {
    EXPECT_EQ(random_bytes(count).size(), count);
  }
  // getrandom promises whole reads only up to 256 bytes, so a larger buffer must still be
  // filled to its end. Two fills of 4 KiB agreeing in their last 64 bytes would mean the tail
  // was skipped.
  std::vector<std::uint8_t> first(4096, 0), second(4096, 0);
  random_bytes(first);
  random_bytes(second);
  EXPECT_NE(std::vector(first.end() - 64, first.end()), std::vector(second.end() - 64, second.end()));
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(RandomBytesDeathTest, AbortsWhenTheSourceFails) {
  // The kernel refuses an unmapped buffer with EFAULT, the one failure a test can cause.
  auto* unmapped = reinterpret_cast<std::uint8_t*>(8);
  EXPECT_DEATH(random_bytes(std::span<std::uint8_t>(unmapped, 16)), "getrandom failed");
}

TEST(UuidV4, HasTheFormVersionAndVariant) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // Enough draws that an unset version or variant bit would show in one of them.
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace torvane
