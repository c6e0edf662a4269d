/*
 * Exercises the DER code from several sides: a strict check of whole encodings, a reader that
 * walks elements, the text form of object identifiers, the minimal-integer rule and the encoder.
 * Most tests run tables of raw octets against an expected result or exact error message, so a
 * change of wording breaks them too. The encoder's output is also fed back through the reader,
 * which ties the two together.
 */
#include "lib/x509/der.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/table.h"

namespace torvane {
namespace {

using namespace std::string_literals;

TEST(DerCheckStrict, AcceptsDerAndNamesTheFirstFault) {
  std::string nulls;  // 64 NULLs: 128 content octets, the shortest long-form length
  // The `s` suffix keeps the zero octet; as a plain C string the literal would end after 0x05.
  for (int i = 0; i < 64; ++i) nulls += "\x05\x00"s;
  std::string deep;
  // Each pass wraps the last result in one more SEQUENCE, adding two octets. The largest length
  // written is 78, so the short form stays valid and depth is the only fault. Offset 66 is the
  // header of the 34th SEQUENCE.
  for (int i = 0; i < 40; ++i) deep = "\x30"s + static_cast<char>(deep.size()) + deep;
  const struct {
    std::string bytes;
    std::optional<std::string> error;  // none: accepted
  } cases[] = {
      {"\x30\x03\x02\x01\x01"s, std::nullopt},
      {"\x30\x00"s, std::nullopt},
      // Context-specific tags may take either form.
      {"\xa0\x03\x02\x01\x01"s, std::nullopt},
      {"\x30\x03\x80\x01\xff"s, std::nullopt},
      {"\x30\x81\x80"s + nulls, std::nullopt},
      {""s, "missing element at offset 0"},
      {"\x30"s, "truncated element at offset 0"},
      {"\x30\x80\x02\x01\x01\x00\x00"s, "indefinite length at offset 0"},
      {"\x30\x81\x03\x02\x01\x01"s, "non-minimal length at offset 0"},
      {"\x30\x82\x00\x03\x02\x01\x01"s, "non-minimal length at offset 0"},
      {"\x30\x85\x01\x00\x00\x00\x00"s, "length too large at offset 0"},
      {"\x30\x05\x02\x01\x01"s, "element at offset 0 runs past the end of its container"},
      {"\x30\x03\x02\x01\x01\x00"s, "trailing data at offset 5"},
      {"\x1f\x01\x00"s, "high tag number at offset 0"},
      {"\x10\x00"s, "primitive form of tag 0x10 at offset 0"},
      {"\x30\x02\x22\x00"s, "constructed form of tag 0x22 at offset 2"},
      {"\x30\x02\x00\x00"s, "invalid tag 0x00 at offset 2"},
      {"\x30\x05\x31\x03\x04\x81\x01"s, "non-minimal length at offset 4"},
      {"\x30\x04\x02\x01\x01\x04"s, "truncated element at offset 5"},
      {deep, "nesting too deep at offset 66"},
  };
  for (const auto& c : cases) {
    auto checked = der::check_strict(c.bytes);
    if (c.error) {
      // Must be an ASSERT: the next line reads the error, which exists only on failure.
      ASSERT_FALSE(checked) << *c.error;
      EXPECT_EQ(checked.error().message, *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().message;
    }
  }
}

TEST(DerReader, ReadsElementsInOrderWithOffsets) {
  // A SEQUENCE of six octets (INTEGER 5, then a context tag holding one zero octet), followed by
  // an empty OCTET STRING at offset 8.
  const std::string bytes = "\x30\x06\x02\x01\x05\xa0\x01\x00\x04\x00"s;
  der::Reader top(bytes);
  auto sequence = top.read(der::kSequence);
  ASSERT_TRUE(sequence);
  EXPECT_EQ(sequence->encoding.size(), 8u);
  der::Reader inner = der::Reader::inside(*sequence);
  // An absent optional element is a success holding nothing, and it consumes nothing: the INTEGER
  // is still there for the next read.
  auto absent = inner.read_optional(der::kBoolean);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto integer = inner.read(der::kInteger);
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->contents, "\x05");
  // Offsets count from the start of the outer input, even in a reader opened inside an element.
  EXPECT_EQ(integer->offset, 2u);
  auto tagged = inner.read_optional(der::context_tag(0, true));
  ASSERT_TRUE(tagged && *tagged);
  EXPECT_EQ((*tagged)->offset, 5u);
  EXPECT_TRUE(inner.at_end());
  auto wrong = top.read(der::kSequence);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "unexpected tag 0x04 at offset 8, expected 0x30");
}

TEST(DerOidText, WritesDottedDecimal) {
  // The first number packs two arcs and may span octets: 0x88 0x37 is 8 * 128 + 55 = 1079, less 80
  // gives 2.999. Refused are empty input, a number padded with a leading 0x80, one cut off
  // mid-number and one of 77 bits.
  testing::expect_table<std::string, std::optional<std::string>>(der::oid_text, {
      {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"s, "1.2.840.113549.1.1.1"},
      {"\x55\x04\x03"s, "2.5.4.3"},
      {"\x09\x92\x26\x89\x93\xf2\x2c\x64\x01\x19"s, "0.9.2342.19200300.100.1.25"},
      {"\x88\x37"s, "2.999"},
      {""s, std::nullopt},
      {"\x2a\x80\x01"s, std::nullopt},
      {"\x2a\x86"s, std::nullopt},
      {"\x2a"s + std::string(10, '\xff') + "\x7f"s, std::nullopt},
  });
}

TEST(DerMinimalInteger, RefusesRedundantLeadingOctets) {
  EXPECT_FALSE(der::is_minimal_integer(""));
  EXPECT_TRUE(der::is_minimal_integer("\x00"s));
  // Here the zero octet is needed, since 0x80 alone would read as -128; before 0x7f it adds
  // nothing.
  EXPECT_TRUE(der::is_minimal_integer("\x00\x80"s));
  EXPECT_FALSE(der::is_minimal_integer("\x00\x7f"s));
  EXPECT_TRUE(der::is_minimal_integer("\xff\x7f"s));
  EXPECT_FALSE(der::is_minimal_integer("\xff\x80"s));
}

TEST(DerEncode, LengthFormsByContentSize) {
  const struct {
    std::size_t size;
    // Headers containing a zero octet are built with an explicit size, or they would be cut short
    // there.
    std::string header;
  } cases[] = {
      {0, std::string("\x04\x00", 2)},        {127, "\x04\x7f"},
      {128, "\x04\x81\x80"},                  {255, "\x04\x81\xff"},
      {256, std::string("\x04\x82\x01\x00", 4)}, {65535, "\x04\x82\xff\xff"},
      {65536, std::string("\x04\x83\x01\x00\x00", 5)},
  };
  for (const auto& c : cases) {
    const std::string tlv = der::encode(der::kOctetString, std::string(c.size, 'x'));
    EXPECT_EQ(tlv.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(tlv.size(), c.header.size() + c.size) << c.size;
    der::Reader reader(tlv);
    auto element = reader.read(der::kOctetString);
    ASSERT_TRUE(element) << c.size;
    EXPECT_EQ(element->contents, std::string(c.size, 'x')) << c.size;
  }
}

}  // namespace
}  // namespace torvane
