/*
 * Pins down the xmd container format from both sides: which texts parse_xmd accepts, the exact
 * message for those it refuses, and the exact bytes that write_xmd_at produces. A container is a
 * marker line, a JSON metadata object, a separator line and then the raw content. The small
 * helpers build such texts and JSON lists, and the tests run them through tables of cases. The
 * round-trip tests feed the writer's output to the reader and back again. write_xmd_at takes the
 * creation time as an argument, which makes byte comparison possible, while write_xmd reads the
 * clock.
 */
#include "cmd/files/xmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/trust/runnables.h"
#include "cmd/trust/signed_commands.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using json::Value;

Value parse(std::string_view text) { return json::read_value(text).value(); }

// Unpacks a JSON array into the vector form that the reader returns and the writer takes for
// threads, highlights and history.
std::vector<Value> values(std::string_view array_text) {
  std::vector<Value> out;
  for (const Value& item : parse(array_text)) out.push_back(item);
  return out;
}

// The body is glued directly to the separator, so a case controls what follows it. The default
// body's line feed belongs to the separator line, which makes the parsed content "Hello".
std::string xmd(std::string_view metadata, std::string_view body = "\nHello") {
  return "---xmd---\n" + std::string(metadata) + "\n---content---" + std::string(body);
}

// A depth of 2 gives [[]], so the depth equals the number of nesting levels.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseXmd, RefusesMalformedContainersWithTheirMessages) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Not an xmd file"},
      {"# Just Markdown\n", "Not an xmd file"},
      {"\xEF\xBB\xBF" + xmd(R"({"title":"T"})"), "Not an xmd file"},
      {" " + xmd(R"({"title":"T"})"), "Not an xmd file"},
      {"\n" + xmd(R"({"title":"T"})"), "Not an xmd file"},
      {"---XMD---\n{}\n---content---\n", "Not an xmd file"},
      {"---xmd---", "Missing content separator"},
      {"---xmd---\n{\"title\":\"T\"}\n", "Missing content separator"},
      // Only LF introduces the separator; a lone CR does not.
      {"---xmd---\n{\"title\":\"T\"}\r---content---\nx", "Missing content separator"},
      {"---xmd------content---\nx", "Missing xmd metadata"},
      {"---xmd---\n---content---\nx", "Missing xmd metadata"},
      {xmd(" \t\r\n\u00a0\u0085\u2028\u3000"), "Missing xmd metadata"},
      {xmd("{}"), "missing field `title` at line 1 column 2"},
      {xmd("  \u00a0{}"), "missing field `title` at line 1 column 2"},
      {xmd("{\n  \"title\": null\n}"), "invalid type: null, expected a string at line 2 column 15"},
      {xmd(R"({"title":"a","title":"b"})"), "duplicate field `title` at line 1 column 20"},
      {xmd(R"({"title":"T"} x)"), "trailing characters at line 1 column 15"},
      {xmd(R"({"title":"T"}{})"), "trailing characters at line 1 column 14"},
      {xmd("[]"), "invalid length 0, expected struct XmdMeta with 7 elements at line 1 column 2"},
      {xmd(R"(["T",[],[],{},0,null,[],1])"), "trailing characters at line 1 column 25"},
      {xmd(R"("T")"), "invalid type: string \"T\", expected struct XmdMeta at line 1 column 3"},
      {xmd("null"), "invalid type: null, expected struct XmdMeta at line 1 column 4"},
      {xmd(R"({"title":"T","created_at":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {xmd(R"({"title":"T","created_at":1.5})"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {xmd(R"({"title":"T","created_at":1e3})"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
      {xmd(R"({"title":"T","created_at":null})"),
       "invalid type: null, expected u64 at line 1 column 30"},
      {xmd(R"({"title":"T","images":{"a":1}})"),
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {xmd(R"({"title":"T","threads":{}})"),
       "invalid type: map, expected a sequence at line 1 column 23"},
      // The metadata object is the first of the 128 levels.
      {xmd(R"({"title":"T","threads":)" + nested_arrays(128) + "}"),
       "recursion limit exceeded at line 1 column 151"},
  };
  for (const auto& c : cases) {
    // The refusal has to be fatal to the test when it is missing, as an accepted document has no
    // error to read on the next line.
    auto document = parse_xmd(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_EQ(document.error().message, c.error) << c.text;
  }
}

TEST(ParseXmd, AcceptsDepthOfExactlyTheLimit) {
  // The object and 127 arrays make 128 levels, which still pass. One more array is refused in the
  // table above at column 151: 23 characters come before the first bracket, and the 128th bracket
  // is at 23 + 128.
  auto document = parse_xmd(xmd(R"({"title":"T","threads":)" + nested_arrays(127) + "}"));
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->threads.size(), 1u);
}

TEST(ParseXmd, ReadsTheLayoutsAReaderTolerates) {
  // Exactly one line break, LF or CR LF, is taken off the front of the content: "\n\nx\n" becomes
  // "\nx\n", while a lone CR or other text right after the separator stays. The first separator
  // ends the metadata, so a later one is ordinary content. Field names are case-sensitive and
  // unknown ones are skipped, so "Title" neither sets the title nor counts as a duplicate.
  const struct {
    std::string text;
    std::string title;
    std::string content;
  } cases[] = {
      {"---xmd---\n{\"title\":\"T\"}\n---content---\nHello", "T", "Hello"},
      // The CR before the separator is trimmed with the metadata; the CR LF after it is the
      // content's first line break; later CR LF pairs stay.
      {"---xmd---\r\n{\"title\":\"T\"}\r\n---content---\r\nHello\r\nWorld\r\n", "T",
       "Hello\r\nWorld\r\n"},
      {"---xmd---{\"title\":\"T\"}\n---content---\nx", "T", "x"},
      {"---xmd---\n{\n  \"title\": \"T\",\n  \"threads\": []\n}\n---content---\nx", "T", "x"},
      {"---xmd---\n\u0085\u00a0{\"title\":\"T\"}\u2028\n---content---\nx", "T", "x"},
      {xmd(R"({"title":"T"})", "\na\n---content---\nb"), "T", "a\n---content---\nb"},
      {xmd(R"({"title":"T"})", " tail\nx"), "T", " tail\nx"},
      {xmd(R"({"title":"T"})", ""), "T", ""},
      {xmd(R"({"title":"T"})", "\n"), "T", ""},
      {xmd(R"({"title":"T"})", "\r"), "T", "\r"},
      {xmd(R"({"title":"T"})", "\n\nx\n"), "T", "\nx\n"},
      {xmd(R"(["T"])"), "T", "Hello"},
      {xmd(R"({"Title":"no","title":"T","extra":{"a":[1]}})"), "T", "Hello"},
  };
  for (const auto& c : cases) {
    auto document = parse_xmd(c.text);
    ASSERT_TRUE(document) << c.text << ": " << document.error().message;
    EXPECT_EQ(document->title, c.title) << c.text;
    EXPECT_EQ(document->content, c.content) << c.text;
  }
}

// A title is enough for a valid document. Having no trust block is a normal state, so it leaves
// trust_problem unset as well.
TEST(ParseXmd, MissingListsAndTableAreEmpty) {
  auto document = parse_xmd("---xmd---\n{\"title\":\"T\"}\n---content---\nHello");
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->threads.empty());
  EXPECT_TRUE(document->highlights.empty());
  EXPECT_TRUE(document->images.empty());
  EXPECT_TRUE(document->history.empty());
  EXPECT_FALSE(document->trust);
  EXPECT_FALSE(document->trust_problem);
}

TEST(ParseXmd, ArrayFormFillsFieldsInKeyOrder) {
  // The slots are title, threads, highlights, images, created_at, trust and history, the same
  // order in which the writer puts out its keys. Moving a field would change what an array-form
  // file means.
  auto document = parse_xmd(xmd(R"(["T",[1],[2],{"a":"b"},7,null,[3]])"));
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->threads, values("[1]"));
  EXPECT_EQ(document->highlights, values("[2]"));
  EXPECT_EQ(document->images, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(document->history, values("[3]"));
}

TEST(ParseXmd, ReportsWhyASignatureBlockDoesNotCount) {
  const std::string content = "```sh {run=inline}\necho hi\n```\n";
  // Hashes the same title and content that the cases below parse, with the other parts empty, so
  // the block built from it passes the comparison with the document and fails later, at its
  // signature.
  const std::string hash = document_hash("T", content, {}, {}, {}, {});
  SignedCommands block{.v = 4,
                       .digest = extract_runnables(content).digest,
                       .document = hash,
                       .chain = {"AAAA"},
                       .signature = "AAAA"};
  // Differs from block in the document hash alone and carries the same unusable signature.
  // Expecting the "changed" message therefore fixes the order: a hash mismatch is reported ahead
  // of an invalid signature.
  SignedCommands stale = block;
  stale.document = std::string(64, '0');
  const std::string_view format = "This document's signature is in a format Torvane doesn't know, so it doesn't count.";
  const std::string_view changed = "This document was changed after it was signed, so its signature doesn't count.";
  const std::string_view invalid = "This document's signature is invalid, so it doesn't count.";
  const struct {
    std::string trust;
    std::optional<std::string_view> problem;
  } cases[] = {
      {"null", std::nullopt},
      {R"("signed")", format},
      {R"({"v":4})", format},
      {json::write_compact(signed_commands_json(stale)), changed},
      {json::write_compact(signed_commands_json(block)), invalid},
  };
  for (const auto& c : cases) {
    // The line feed put before the content is eaten by the separator line, so the parsed content
    // is byte for byte what was hashed.
    auto document = parse_xmd(xmd(R"({"title":"T","trust":)" + c.trust + "}", "\n" + content));
    // A block that doesn't count must not stop the document from opening: parsing succeeds, trust
    // is left empty and the reason goes to trust_problem.
    ASSERT_TRUE(document) << c.trust << ": " << document.error().message;
    EXPECT_FALSE(document->trust) << c.trust;
    EXPECT_EQ(document->trust_problem, c.problem) << c.trust;
  }
}

TEST(WriteXmd, WritesTheFourPiecesWithOnlyTheKeysThatApply) {
  // Threads, highlights and images are written even when empty, whereas trust and history are left
  // out when there is nothing to say. The second call supplies both and fixes their place after
  // created_at.
  EXPECT_EQ(write_xmd_at("T", "x", {}, {}, {}, std::nullopt, {}, 5),
            "---xmd---\n{\"title\":\"T\",\"threads\":[],\"highlights\":[],\"images\":{},"
            "\"created_at\":5}\n---content---\nx");
  const auto history = values(R"([{"at":1}])");
  EXPECT_EQ(write_xmd_at("T", "", values("[1]"), values(R"(["h"])"), {{"i", "data:"}},
                         parse(R"({"v":4})"), history, 9),
            "---xmd---\n{\"title\":\"T\",\"threads\":[1],\"highlights\":[\"h\"],"
            "\"images\":{\"i\":\"data:\"},\"created_at\":9,\"trust\":{\"v\":4},"
            "\"history\":[{\"at\":1}]}\n---content---\n");
}

TEST(WriteXmd, KeysInsideValuesComeOutInByteOrder) {
  // Uppercase letters have lower byte values than lowercase ones, so Z comes before from and to,
  // and the inner object is sorted too. The metadata's own keys don't follow this rule: title is
  // written before threads.
  auto document = parse_xmd(xmd(R"({"title":"T","threads":[{"to":"b","from":"a","Z":{"y":1,"x":2}}]})"));
  ASSERT_TRUE(document);
  const std::string text = write_xmd_at(document->title, document->content, document->threads,
                                        document->highlights, document->images, std::nullopt,
                                        document->history, 0);
  EXPECT_NE(text.find(R"("threads":[{"Z":{"x":2,"y":1},"from":"a","to":"b"}])"),
            std::string::npos)
      << text;
}

TEST(WriteXmd, StampsTheCurrentTimeInMilliseconds) {
  auto millis = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The clock is read on both sides of the call, so the stamp is checked against a range and needs
  // no fixed time.
  const std::uint64_t before = millis();
  const std::string text = write_xmd("T", "x", {}, {}, {}, std::nullopt, {});
  const std::uint64_t after = millis();
  // The 13 skips the length of "created_at": with its quotes and colon. Without trust or history
  // this is the last key, so the number runs up to the next closing brace.
  const auto start = text.find("\"created_at\":") + 13;
  const std::uint64_t stamped = std::stoull(text.substr(start, text.find('}', start) - start));
  EXPECT_LE(before, stamped);
  EXPECT_GE(after, stamped);
}

TEST(XmdRoundTrip, KeepsEveryFieldAndPrintsTheSameBytesAgain) {
  // The content holds a separator line of its own, mixed line endings and a trailing CR, which
  // would show any trimming or a search for the last separator instead of the first.
  const std::string content = "# Title\r\n\n---content---\nline with \u00e9 and \t tab\n\r";
  // Covers escapes, a control character, a surrogate pair and number forms such as -0.0 and 1e300,
  // whose printed form must come out the same on the second write.
  const auto threads = values(
      R"([{"id":"t1","messages":[{"text":"a \"quote\" \\ / \u0001 \n \u00e9 \ud83d\ude00"}]},)"
      R"( 1.5, -0.0, 1e300, 123456789012345678, -5, true, null, [], {}])");
  const auto highlights = values(R"([{"from":3,"to":1,"color":"#ff0"}])");
  const std::map<std::string, std::string> images{{"b.png", "data:image/png;base64,AA=="},
                                                  {"a\u00e9", "x\ny"}};
  const auto history = values(R"([{"at":1700000000000,"content":"old"},{"at":2}])");

  const std::string text =
      write_xmd_at("T \"1\"\n", content, threads, highlights, images, std::nullopt, history, 42);
  auto document = parse_xmd(text);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->title, "T \"1\"\n");
  EXPECT_EQ(document->content, content);
  EXPECT_EQ(document->threads, threads);
  EXPECT_EQ(document->highlights, highlights);
  EXPECT_EQ(document->images, images);
  EXPECT_EQ(document->history, history);
  EXPECT_FALSE(document->trust);
  EXPECT_FALSE(document->trust_problem);
  // Writing the parsed fields with the same time, 42, must give identical bytes, which also
  // catches differences that comparing parsed values could hide.
  EXPECT_EQ(write_xmd_at(document->title, document->content, document->threads,
                         document->highlights, document->images, std::nullopt, document->history,
                         42),
            text);
}

TEST(XmdRoundTrip, EmptyHistoryIsLeftOutAndReadsBackEmpty) {
  const std::string text = write_xmd_at("T", "x", {}, {}, {}, std::nullopt, {}, 1);
  EXPECT_EQ(text.find("history"), std::string::npos);
  auto document = parse_xmd(text);
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->history.empty());
}

}  // namespace
}  // namespace torvane
