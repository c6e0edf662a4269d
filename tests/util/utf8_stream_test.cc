/*
 * Checks that UTF-8 decoded chunk by chunk gives the same text as decoding it whole. The caller
 * keeps one carry string per stream and passes it to each call in order; it holds a character cut
 * off at a chunk's end until later bytes complete or break it.
 */
#include "util/utf8_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/unicode.h"

namespace torvane {
namespace {

TEST(DecodeUtf8Stream, DecodesChunksAndCarriesCutOffCharacters) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> outputs;
    std::string carry_at_end;
  } cases[] = {
      {"ascii", {"ab"}, {"ab"}, ""},
      {"euro split", {"\xE2\x82", "\xAC"}, {"", "\u20AC"}, ""},
      {"bad byte", {"A\xFF" "B"}, {"A\uFFFDB"}, ""},
      {"overlong", {"\xE0\x80"}, {"\uFFFD\uFFFD"}, ""},
      {"broken four-byte", {"\xF0\x9F\x98\x41"}, {"\uFFFDA"}, ""},
      {"surrogate", {"\xED\xA0\x80"}, {"\uFFFD\uFFFD\uFFFD"}, ""},
      {"cut off at the end", {"x\xF0\x9F"}, {"x"}, "\xF0\x9F"},
      {"byte by byte", {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\U0001F600"}, ""},
      {"carry broken by the next chunk", {"\xE2\x82", "A"}, {"", "\uFFFDA"}, ""},
      {"empty chunk keeps the carry", {"\xE2", ""}, {"", ""}, "\xE2"},
      // Bytes that can never start a character are replaced at once, not carried.
      {"invalid lead at the end", {"a\xC0"}, {"a\uFFFD"}, ""},
      {"continuation at the end", {"a\x80"}, {"a\uFFFD"}, ""},
      {"F5 at the end", {"a\xF5"}, {"a\uFFFD"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string carry;
    std::vector<std::string> outputs;
    for (const auto& chunk : c.chunks) outputs.push_back(decode_utf8_stream(carry, chunk));
    // Compared chunk by chunk, so the moment text comes out counts too: the split euro sign gives
    // "" first, then the whole character.
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(carry, c.carry_at_end);
  }
}

// Cutting a stream anywhere must not change what it decodes to.
TEST(DecodeUtf8Stream, AnySplitGivesTheSameTextAsTheWhole) {
  const std::string stream =
      "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80 \xFF\xE0\x80 \xED\xA0\x80\xF0\x9F\x98\x41"
      "\xE2\x82 end \xF4\x8F\xBF\xBF.";
  // The closing "." matters: to_utf8_lossy replaces a cut-off tail, while the stream decoder would
  // still carry it.
  const std::string whole = to_utf8_lossy(stream);
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    // Starting at `first` lets the middle chunk be empty; the outer ones are empty at 0 and
    // stream.size().
    for (std::size_t second = first; second <= stream.size(); ++second) {
      std::string carry;
      std::string text = decode_utf8_stream(carry, stream.substr(0, first));
      // A character takes at most four bytes, so an unfinished one has at most three.
      ASSERT_LE(carry.size(), 3u);
      text += decode_utf8_stream(carry, stream.substr(first, second - first));
      ASSERT_LE(carry.size(), 3u);
      text += decode_utf8_stream(carry, stream.substr(second));
      ASSERT_EQ(text, whole) << "split at " << first << " and " << second;
      ASSERT_TRUE(carry.empty());
    }
  }
}

}  // namespace
}  // namespace torvane
