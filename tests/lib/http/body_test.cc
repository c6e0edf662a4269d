// Body rules: the JSON media type, the content codings and the limit on decoded bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/body.h"
#include "lib/http/compress.h"

namespace torvane::http {
namespace {

// The match ignores letter case and whatever follows a semicolon, and the subtype must be exactly
// json or end in +json. So application/vnd.api+JSON;v=1 passes, while application/json+xml fails
// because its suffix is xml. A bare "json" or "/json" fails too, since both a type and a subtype
// are needed.
TEST(MediaType, JsonSubtypeOrSuffix) {
  struct Case {
    std::string type;
    bool json;
  };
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

// Codings are listed in the order they were applied, so "gzip, br" has to come back as Brotli,
// then Gzip. Identity and empty list elements add no decoding step, which is why " , ," gives an
// empty order and no error. Only commas separate names: "gzip br" is one unknown coding. Four
// codings are accepted, a fifth is refused.
TEST(ContentCoding, ListsAreUndoneInReverseAndUnknownCodingsRefused) {
  using enum ContentCoding;
  struct Case {
    std::string list;
    std::vector<ContentCoding> order;
    std::string error;  // empty: the order is the answer
  };
  const std::vector<Case> cases = {
      {"gzip", {Gzip}, ""},
      {" GZIP ", {Gzip}, ""},
      {"x-gzip", {Gzip}, ""},
      {"deflate", {Deflate}, ""},
      {"br", {Brotli}, ""},
      {"zstd", {Zstd}, ""},
      {"gzip, br", {Brotli, Gzip}, ""},
      {"br,zstd", {Zstd, Brotli}, ""},
      {"deflate, identity, Zstd", {Zstd, Deflate}, ""},
      {"identity", {}, ""},
      {"", {}, ""},
      {" , ,", {}, ""},
      {"gzip,,br,", {Brotli, Gzip}, ""},
      {"br, br, br, br", {Brotli, Brotli, Brotli, Brotli}, ""},
      {"x-unknown", {}, "unsupported content coding: x-unknown"},
      {"gzip, compress", {}, "unsupported content coding: compress"},
      {"gzip br", {}, "unsupported content coding: gzip br"},
      {"br, br, br, br, br", {}, "more than 4 content codings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto order = decoding_order(c.list);
    if (c.error.empty()) {
      // Fatal on purpose: the next line dereferences the result, which holds no value when an
      // error came back.
      ASSERT_TRUE(order) << order.error().message;
      EXPECT_EQ(*order, c.order);
    } else {
      ASSERT_FALSE(order);
      EXPECT_EQ(order.error().message, c.error);
    }
  }
}

// Feeds the input in pieces of `step` bytes, as bodies arrive.
Result<std::string> decode_in_pieces(ContentCoding coding, const std::string& input, std::size_t step,
                                     std::size_t limit, bool* overflow) {
  auto decoder = BodyDecoder::make(coding);
  std::string out;
  *overflow = false;
  // The last piece may be shorter than step, as substr stops at the end of the input. The step
  // must not be zero, or the loop would never advance.
  for (std::size_t at = 0; at < input.size(); at += step) {
    auto status = TV_TRY(decoder->feed(std::string_view(input).substr(at, step), out, limit));
    if (status == DecodeStatus::Overflow) {
      *overflow = true;
      // Overflow is a successful result with the flag set, not an error, so callers must check
      // both. The text gathered so far is returned and finish is skipped, because the stream was
      // not fed to its end.
      return out;
    }
  }
  // Running out of input is not proof of a whole stream; finish is what reports one that stopped
  // early.
  TV_TRY(decoder->finish());
  return out;
}

const std::vector<ContentCoding> kAllCodings = {ContentCoding::Identity, ContentCoding::Gzip, ContentCoding::Deflate,
                                                ContentCoding::Brotli, ContentCoding::Zstd};

TEST(BodyDecoder, RoundTripsEveryCodingInAnyPieces) {
  std::string text;
  // 7919 shares no factor with 1000, so the values (0, 919, 838, ...) run through all 1000
  // remainders before repeating. That makes 3890 bytes per 1000 numbers and 77800 in all, well
  // below the limit.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  for (ContentCoding coding : kAllCodings) {
    const std::string encoded = testing::encode(coding, text);
    // One-byte pieces split every header and trailer, so decoder state has to survive between
    // feeds. At 65536 even the identity body takes two pieces, of 65536 and 12264 bytes.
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
  // The limit is inclusive: a body of exactly this size must pass, one byte more must not. With
  // identity and a limit of 2097152, 512 pieces of 4096 bytes fill it and the 513th, a single
  // byte, overflows.
  const std::string exact(kJsonBodyLimit, 'a');
  for (ContentCoding coding : kAllCodings) {
    SCOPED_TRACE(static_cast<int>(coding));
    bool overflow = false;
    auto decoded = decode_in_pieces(coding, testing::encode(coding, big), 4096, kJsonBodyLimit, &overflow);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(overflow);
    // An upper bound and not an equality, so a decoder may stop before it has filled the output to
    // the limit.
    EXPECT_LE(decoded->size(), kJsonBodyLimit);
    // The flag is still true from the first call; the helper clears it on entry, so it can be
    // reused here.
    decoded = decode_in_pieces(coding, testing::encode(coding, exact), 4096, kJsonBodyLimit, &overflow);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(decoded->size(), kJsonBodyLimit);
  }
}

// A body coded in several steps, fed as bodies arrive.
Result<std::string> decode_stacked(const std::vector<ContentCoding>& order, const std::string& input, std::size_t limit,
                                   bool* overflow) {
  // This overload takes the codings in decoding order, outermost first, as decoding_order returns
  // them.
  auto decoder = BodyDecoder::make(order);
  std::string out;
  *overflow = false;
  for (std::size_t at = 0; at < input.size(); at += 100) {
    auto status = TV_TRY(decoder->feed(std::string_view(input).substr(at, 100), out, limit));
    if (status == DecodeStatus::Overflow) {
      *overflow = true;
      return out;
    }
  }
  TV_TRY(decoder->finish());
  return out;
}

TEST(BodyDecoder, StackedCodingsAreUndoneInTurn) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  using enum ContentCoding;
  for (const std::vector<ContentCoding>& applied : {std::vector{Gzip, Brotli}, std::vector{Brotli, Zstd},
                                                     std::vector{Deflate, Gzip, Zstd}, std::vector{Zstd, Zstd}}) {
    std::string encoded = text;
    // Each pass wraps the previous output, so the coding applied last is the outermost. For Gzip
    // then Brotli, the reversed copy below is Brotli, Gzip.
    for (ContentCoding coding : applied) encoded = testing::encode(coding, encoded);
    const std::vector<ContentCoding> order(applied.rbegin(), applied.rend());
    SCOPED_TRACE(::testing::Message() << applied.size() << " codings, last " << static_cast<int>(applied.back()));
    bool overflow = false;
    auto decoded = decode_stacked(order, encoded, kJsonBodyLimit, &overflow);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_FALSE(overflow);
    EXPECT_EQ(*decoded, text);
    // Undone in the order listed instead: the outer stream is not what the first decoder reads.
    if (applied.front() != applied.back()) {
      EXPECT_FALSE(decode_stacked(applied, encoded, kJsonBodyLimit, &overflow));
    }
    // Cut short anywhere inside: an unfinished stream.
    EXPECT_FALSE(decode_stacked(order, encoded.substr(0, encoded.size() - 3), kJsonBodyLimit, &overflow));
  }
}

TEST(BodyDecoder, AnInnerCodingCountsAgainstTheLimit) {
  // Bytes that do not compress: their gzip stream is longer than they are, and so passes a
  // limit the final bytes fit in.
  std::string noise;
  std::uint32_t seed = 1;
  for (int i = 0; i < 3000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same bytes on each run.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245 + 12345;
    noise += static_cast<char>(seed >> 24);
  }
  const std::string inner = testing::encode(ContentCoding::Gzip, noise);
  // Guards the premise of the test: if the gzip stream fitted in noise.size() + 10, the first
  // decode below would have nothing to overflow on. The 10-byte header and 8-byte trailer alone
  // add 18 bytes to data that does not shrink.
  ASSERT_GT(inner.size(), noise.size() + 10);
  const std::string body = testing::encode(ContentCoding::Brotli, inner);
  bool overflow = false;
  // The limit is 3010 here: the 3000 final bytes would fit, but the gzip stream that Brotli yields
  // does not. The overflow can therefore only come from the inner stage.
  auto decoded = decode_stacked({ContentCoding::Brotli, ContentCoding::Gzip}, body, noise.size() + 10, &overflow);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_TRUE(overflow);
  // With the limit at exactly the size of the gzip stream, both stages fit. The limit bounds each
  // stage by itself, not the sum of their outputs.
  decoded = decode_stacked({ContentCoding::Brotli, ContentCoding::Gzip}, body, inner.size(), &overflow);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_FALSE(overflow);
  EXPECT_EQ(*decoded, noise);
}

TEST(BodyDecoder, CorruptAndTruncatedStreamsFail) {
  const std::string text(5000, 'x');
  // Identity is left out because it has no format to violate: any bytes, cut anywhere, are a valid
  // body.
  for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Deflate, ContentCoding::Brotli, ContentCoding::Zstd}) {
    SCOPED_TRACE(static_cast<int>(coding));
    bool overflow = false;
    EXPECT_FALSE(decode_in_pieces(coding, "this is not compressed at all", 100, kJsonBodyLimit, &overflow));
    std::string encoded = testing::encode(coding, text);
    // The half that is left starts as a valid stream, so the failure may show only at finish, once
    // the input has run out.
    encoded.resize(encoded.size() / 2);
    EXPECT_FALSE(decode_in_pieces(coding, encoded, 100, kJsonBodyLimit, &overflow));
  }
}

TEST(BodyTexts, Exact) {
  // The declared size is one byte over the limit of 2097152, which is 2 * 1024 * 1024. The texts
  // are compared whole, so a change in wording or in the limit fails here.
  EXPECT_EQ(json_declared_too_large_text(2097153),
            "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  EXPECT_EQ(json_overflow_text(), "JSON payload has exceeded limit (2097152 bytes).");
  EXPECT_EQ(payload_read_error_text("x"), "Error that occur during reading payload: x");
}

}  // namespace
}  // namespace torvane::http
