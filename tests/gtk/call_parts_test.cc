#include "gtk/call_parts.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(CallParts, SetsEachPartUnderItsKey) {
  const std::string head = R"({"path":"/tmp/a","n":1})";
  const std::string text = "line \"one\"\n\\ \u00e9\U0001F600";
  auto joined = join_call_parts(head + "xy" + text, std::to_string(head.size()) + ";a%20b=2;content=" +
                                                        std::to_string(text.size()));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(*joined, json::Value({{"path", "/tmp/a"}, {"n", 1}, {"a b", "xy"}, {"content", text}}));

  auto rest = join_call_parts(head + "xy" + text, std::to_string(head.size()) + ";a=2;content=*");
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, json::Value({{"path", "/tmp/a"}, {"n", 1}, {"a", "xy"}, {"content", text}}));

  auto empty = join_call_parts("{}", "2;s=0");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, json::Value({{"s", ""}}));
}

TEST(CallParts, RefusesWhatDoesNotFit) {
  struct Case {
    std::string body, layout;
  };
  const Case cases[] = {
      {"{}abc", "2;content=2"},          // a byte left over
      {"{}abc", "2;content=4"},          // past the end
      {"{}abc", "2;content=-3"},
      {"{}abc", "2;content=3;"},         // an empty item
      {"{}abc", "2;content3"},           // no size
      {"{}abc", "2;a=*;b=1"},            // the rest, but not last
      {"{}abc", "2;a=**"},
      {"{}\xff", "2;a=*"},
      {"{}abc", "x;content=3"},
      {"{}abc", "2;a%2=3"},              // a broken escape
      {"{}abc", "2;%ff=3"},              // a key that is not UTF-8
      {"[]abc", "2;content=3"},          // the head is not an object
      {"{\"a\":1}b", "7;a=1"},           // the key is in the head already
      {"{}ab", "2;a=1;a=1"},             // a key given twice
      {"{}\xff", "2;a=1"},               // a part that is not UTF-8
      {"{}abc", "18446744073709551615;a=3"},
      {"{abc", "1;a=3"},                 // not JSON
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(join_call_parts(c.body, c.layout)) << c.layout;
  }
}

}  // namespace
}  // namespace torvane
