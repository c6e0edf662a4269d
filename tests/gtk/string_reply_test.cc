#include "gtk/string_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "support/freed_blocks.h"

namespace torvane {
namespace {

TEST(StringReply, UnquotesEveryEscapeOfAJsonString) {
  struct Case {
    std::string json, text;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000\u001f\u007F")", std::string("\0\x1f\x7f", 3)},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {"\"raw \xc3\xa9 and \xf0\x9f\x98\x80\"", "raw \u00e9 and \U0001F600"},
      {R"("a\nb\\")", "a\nb\\"},
  };
  for (const Case& c : cases) {
    std::string text = c.json;
    EXPECT_TRUE(unquote_json_string(text)) << c.json;
    EXPECT_EQ(text, c.text) << c.json;
  }
}

// What the page must get as JSON stays untouched: other values, broken strings, and strings
// that only JavaScript can hold (a lone surrogate).
TEST(StringReply, LeavesEverythingElseAsItWas) {
  const std::string kept[] = {
      "null", "1", R"(["a"])", R"({"a":"b"})", R"(")", R"("a)", R"("a"b")", R"("a" )",
      R"("\x")", R"("\u12")", R"("\u12g4")", R"("\")", R"("\ud800")", R"("\ud800x")",
      R"("\udc00\ud800")", R"("\ud800\u0041")", "",
  };
  for (const std::string& json : kept) {
    std::string text = json;
    EXPECT_FALSE(unquote_json_string(text)) << json;
    EXPECT_EQ(text, json);
  }
}

// The bytes handed to WebKit keep the reply's own buffer; a secret's is wiped when the last
// holder lets go of the bytes (WebKit holds a reference of its own while it reads them), a
// plain one is freed as it is. The text here was unquoted in place, so its buffer holds bytes
// past its end too.
TEST(StringReply, ASecretsBytesAreWipedWhenTheLastHolderLetsGo) {
  const std::string token = "agent-token-0123456789abcdef0123456789abcdef";
  for (const bool secret : {true, false}) {
    SCOPED_TRACE(secret ? "secret" : "plain");
    std::string json = "\"" + token + "\\n\"";
    ASSERT_TRUE(unquote_json_string(json));
    const std::string text = json;
    testing::FreedBlocksWatch watch(token);
    GBytes* bytes = owned_bytes(std::move(json), secret);
    GBytes* webkit = g_bytes_ref(bytes);
    g_bytes_unref(bytes);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(webkit, &size));
    EXPECT_EQ(std::string_view(data, size), text);
    EXPECT_EQ(watch.found(), 0u);
    g_bytes_unref(webkit);
    EXPECT_EQ(watch.found(), secret ? 0u : 1u);
  }
}

}  // namespace
}  // namespace torvane
