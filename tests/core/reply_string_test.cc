#include "core/reply_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_write.h"

namespace torvane {
namespace {

TEST(ReplyString, PiecesGiveTheTextOfTheWholeString) {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "plain \"q\" \\ \t\x01\x1f caf\xC3\xA9 " + std::to_string(i) + "\n";
  std::string whole = "[";
  json::append_json_string(whole, text);
  // Cuts inside escapes' bytes, inside a character, at the ends, and pieces longer than a block.
  const std::vector<std::vector<std::size_t>> cuts = {{}, {0}, {1, 2, 3}, {7, 100'001}, {40'000, 40'001, 199'999}};
  for (const auto& at : cuts) {
    std::string out = "[";
    ReplyString string(out);
    std::size_t from = 0;
    for (std::size_t cut : at) {
      string.add(std::string_view(text).substr(from, cut - from));
      from = cut;
    }
    string.add(std::string_view(text).substr(from));
    string.close();
    EXPECT_TRUE(out == whole) << at.size() << " cuts";
  }
}

}  // namespace
}  // namespace torvane
