/*
 * Checks the hash helpers against fixed digests and against each other. One-shot SHA-256, SHA-1,
 * HMAC and FNV-1a results are compared with known values, so the streaming tests can then take
 * sha256() of a whole message as their reference. The framing test likewise builds its expected
 * input with the big-endian append helpers, which have a test of their own just before it.
 */
#include "util/hash.h"

#include <string>

#include <gtest/gtest.h>

#include "util/hex.h"

namespace torvane {
namespace {

// 56 bytes, or 448 bits: with the 0x80 marker and the 8-byte length the padding needs 65 bytes, so
// it spills into a second 64-byte block.
const std::string kAbc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Sha256, MatchesTheNistVectors) {
  const struct {
    std::string data;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kAbc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The million-byte message is exactly 15625 blocks of 64, so its padding fills a block of its
  // own.
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.data), c.hex);
    EXPECT_EQ(hex_encode(sha256(c.data)), c.hex);
  }
}

TEST(Sha1, MatchesTheNistVectors) {
  EXPECT_EQ(hex_encode(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1(kAbc448)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(HmacSha256, MatchesRfc4231) {
  const struct {
    std::string key;
    std::string data;
    std::string hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // Keys longer than the block are hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.hex);
  }
  // An empty key is a valid HMAC key (padded with zeros), not an error.
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The reference vectors of FNV-1a's authors.
TEST(Fnv1a64, MatchesTheReferenceVectors) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

TEST(BigEndianLengths, AppendMostSignificantByteFirst) {
  std::string out = "x";
  append_u32_be(out, 0x01020304u);
  append_u64_be(out, 0x0A0B0C0D0E0F1011ull);
  append_u32_be(out, 0);
  // The leading 78 is the "x" already in the string: the helpers append and never clear. A zero
  // still takes its full four bytes.
  EXPECT_EQ(hex_encode(out), "7801020304" "0a0b0c0d0e0f1011" "00000000");
}

TEST(Sha256Stream, PiecesHashLikeTheWholeMessage) {
  Sha256 hash;
  hash.update("ab").update("").update("c");
  EXPECT_EQ(hash.finish(), sha256("abc"));
  // finish() starts over.
  EXPECT_EQ(hash.finish(), sha256(""));

  // The same bytes framed by hand: a length prefix is eight bytes, so this is 8 + 3 + 4 + 8 = 23
  // bytes, and the empty piece adds only its zero length.
  std::string framed;
  append_u64_be(framed, 3);
  framed += "key";
  append_u32_be(framed, 7);
  append_u64_be(framed, 0);
  hash.update_length_prefixed("key").update_u32_be(7).update_length_prefixed("");
  EXPECT_EQ(hash.finish(), sha256(framed));

  // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
  const auto first = Sha256().update_length_prefixed("ab").update_length_prefixed("c").finish();
  // Unprefixed, both sequences would feed the same bytes, "abc".
  const auto second = Sha256().update_length_prefixed("a").update_length_prefixed("bc").finish();
  EXPECT_NE(first, second);
}

// The half-fed state passes through move construction and then move assignment; "c" is added
// between the two, so losing "ab" or "c" on the way changes the digest.
TEST(Sha256Stream, MovedHashKeepsItsState) {
  Sha256 original;
  original.update("ab");
  Sha256 moved(std::move(original));
  moved.update("c");
  Sha256 assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.finish(), sha256("abc"));
}

}  // namespace
}  // namespace torvane
