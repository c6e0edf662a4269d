// Body rules: the JSON media type, the content codings and the limit on decoded bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/server/body.h"
#include "cmd/etapi/server/compress.h"

namespace torvane::etapi {
namespace {

// Checks how a request body is judged and decoded: which media types count as JSON, which decoder
// a coding name selects, and how BodyDecoder turns pieces of coded bytes into text under a limit.
// The decoder tests make their input with testing::encode and feed it through decode_in_pieces,
// which keeps three outcomes apart: the finished text, a stop at the limit reported through a
// flag, and an error.
TEST(MediaType, JsonSubtypeOrSuffix) {
  struct Case {
    std::string type;
    bool json;
  };
  // The subtype must be json or end in +json, in any case and with parameters ignored. So
  // application/json+xml fails, as its suffix is xml, and /json fails for want of a type.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"text/json", true},
      {"application/merge-patch+json", true},
      {"application/vnd.api+JSON;v=1", true},
      {"application/x-json", false},
      {"text/plain", false},
      {"json", false},
      {"", false},
      {"application/", false},
      {"/json", false},
      {"application/json+xml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(is_json_media_type(c.type), c.json);
  }
}

TEST(ContentCoding, NamesAndUnknownAsIdentity) {
  EXPECT_EQ(content_coding_of("gzip"), ContentCoding::Gzip);
  EXPECT_EQ(content_coding_of(" GZIP "), ContentCoding::Gzip);
  EXPECT_EQ(content_coding_of("deflate"), ContentCoding::Deflate);
  EXPECT_EQ(content_coding_of("br"), ContentCoding::Brotli);
  EXPECT_EQ(content_coding_of("zstd"), ContentCoding::Zstd);
  EXPECT_EQ(content_coding_of("compress"), ContentCoding::Identity);
  EXPECT_EQ(content_coding_of(""), ContentCoding::Identity);
}

// Feeds the input in pieces of `step` bytes, as bodies arrive.
Result<std::string> decode_in_pieces(ContentCoding coding, const std::string& input, std::size_t step,
                                     std::size_t limit, bool* overflow) {
  // One decoder serves all the pieces, since a compressed stream carries state from one to the
  // next.
  auto decoder = BodyDecoder::make(coding);
  std::string out;
  *overflow = false;
  for (std::size_t at = 0; at < input.size(); at += step) {
    auto status = TV_TRY(decoder->feed(std::string_view(input).substr(at, step), out, limit));
    if (status == DecodeStatus::Overflow) {
      *overflow = true;
      // Leaves before finish(), because a stream stopped at the limit has not reached its end.
      return out;
    }
  }
  // Input cut short can pass every feed() without an error; finish() is where the missing end is
  // reported.
  TV_TRY(decoder->finish());
  return out;
}

const std::vector<ContentCoding> kAllCodings = {ContentCoding::Identity, ContentCoding::Gzip, ContentCoding::Deflate,
                                                ContentCoding::Brotli, ContentCoding::Zstd};

TEST(BodyDecoder, RoundTripsEveryCodingInAnyPieces) {
  std::string text;
  // The numbers run 0, 919, 838 and repeat after 1000 terms of 3890 bytes, so the text is 77800
  // bytes, well under the limit.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  for (ContentCoding coding : kAllCodings) {
    const std::string encoded = testing::encode(coding, text);
    // Step 1 splits the stream at every byte; 65536 still cuts the uncompressed text in two, 65536
    // and 12264 bytes.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(coding) << " step " << step);
      bool overflow = false;
      auto decoded = decode_in_pieces(coding, encoded, step, kJsonBodyLimit, &overflow);
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_FALSE(overflow);
      EXPECT_EQ(*decoded, text);
    }
  }
}

TEST(BodyDecoder, LimitCountsDecodedBytes) {
  // A few kilobytes that grow to a byte more than the limit: stopped at the limit.
  const std::string big(kJsonBodyLimit + 1, 'a');
  const std::string exact(kJsonBodyLimit, 'a');
  for (ContentCoding coding : kAllCodings) {
    SCOPED_TRACE(static_cast<int>(coding));
    bool overflow = false;
    auto decoded = decode_in_pieces(coding, testing::encode(coding, big), 4096, kJsonBodyLimit, &overflow);
    // An overflow is a status and not an error, so the result still holds the text decoded so far.
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(overflow);
    EXPECT_LE(decoded->size(), kJsonBodyLimit);
    // The limit is inclusive: exactly that many bytes pass. The flag left true above is cleared
    // inside decode_in_pieces.
    decoded = decode_in_pieces(coding, testing::encode(coding, exact), 4096, kJsonBodyLimit, &overflow);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(decoded->size(), kJsonBodyLimit);
  }
}

TEST(BodyDecoder, CorruptAndTruncatedStreamsFail) {
  const std::string text(5000, 'x');
  // Identity is left out, as no input is corrupt or truncated to it.
  for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Deflate, ContentCoding::Brotli, ContentCoding::Zstd}) {
    SCOPED_TRACE(static_cast<int>(coding));
    bool overflow = false;
    EXPECT_FALSE(decode_in_pieces(coding, "this is not compressed at all", 100, kJsonBodyLimit, &overflow));
    std::string encoded = testing::encode(coding, text);
    // Half the stream loses its end, and for gzip and deflate the checksum that follows the data.
    encoded.resize(encoded.size() / 2);
    EXPECT_FALSE(decode_in_pieces(coding, encoded, 100, kJsonBodyLimit, &overflow));
  }
}

TEST(BodyTexts, Exact) {
  EXPECT_EQ(json_declared_too_large_text(2097153),
            "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  EXPECT_EQ(json_overflow_text(), "JSON payload has exceeded limit (2097152 bytes).");
  EXPECT_EQ(payload_read_error_text("x"), "Error that occur during reading payload: x");
}

}  // namespace
}  // namespace torvane::etapi
