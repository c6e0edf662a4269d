/*
 * Pins down how signature byte ranges are found in raw PDF bytes and how PDF dates and text
 * strings are decoded. The whole-file search is the reference for the piecewise scanner: the same
 * bytes go in through feed(), finish() ends the input, and both results must agree. The scanner
 * also keeps the offsets of the names it meets, up to a limit. Unreadable dates and texts come
 * back as nullopt.
 */
#include "cmd/pdf/pdf_signature_check.h"

#include <gtest/gtest.h>

#include "cmd/pdf/byte_range_scan.h"
#include "cmd/pdf/pdf_text.h"
#include "support/table.h"

namespace torvane {
namespace {

TEST(FindByteRanges, PlainArraysInOrderOnce) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL, and the split before "1 2 3" stops the
  // hex escape from swallowing the 1. A 13-digit number, a reference, three or five numbers, or a
  // % comment between the brackets disqualifies an array; a vertical tab before the bracket does
  // not.
  const std::string file =
      "/ByteRange [0 10 20 30] x /ByteRange[ 0\t1\n2\r\n3 ] /ByteRange [0 10 20 30] "
      "/ByteRange [0 1234567890123 2 3] /ByteRange 5 0 R /ByteRange [0 1 2] /ByteRange [0 1 2 3 4] "
      "/ByteRange [0 1% c\n 2 3] /ByteRange [0\x00" "1 2 3] /ByteRange\x0b[9 8 7 6]"s;
  const std::vector<ByteRange> expected{{0, 10, 20, 30}, {0, 1, 2, 3}, {9, 8, 7, 6}};
  EXPECT_EQ(find_byte_ranges(file), expected);
  EXPECT_TRUE(find_byte_ranges("%PDF-1.7 no signatures").empty());
  EXPECT_EQ(find_byte_ranges("/ByteRange [0 999999999999 1 1]"), (std::vector<ByteRange>{{0, 999999999999, 1, 1}}));
}

TEST(FindByteRanges, ManyDistinctRangesEachOnceInOrderOfFirstAppearance) {
  // 20,000 distinct ranges, each written again later and some in between, as a comment.
  std::string file = "%PDF-1.7\n";
  std::vector<ByteRange> expected;
  for (std::uint64_t i = 0; i < 20'000; ++i) {
    const ByteRange range{0, i + 1, i + 2, 10};
    expected.push_back(range);
    file += "% /ByteRange [0 " + std::to_string(i + 1) + " " + std::to_string(i + 2) + " 10]\n";
    if (i % 7 == 0) file += "% /ByteRange [0 1 2 10]\n";
  }
  // The test comes before the decrement, so the body runs from 19999 down to 0. Repeats in falling
  // order must leave the rising order of first appearance as it was.
  for (std::uint64_t i = 20'000; i-- > 0;) file += "/ByteRange [0 " + std::to_string(i + 1) + " " + std::to_string(i + 2) + " 10]\n";
  EXPECT_EQ(find_byte_ranges(file), expected);
}

TEST(ByteRangeScanner, PiecesOfAnySizeFindWhatTheWholeFileHolds) {
  // Arrays that a cut can split anywhere: in the name, the space, the digits, before "]"; one
  // with 13 digits, one without its "]", one twice, and a name at the very end.
  const std::string file =
      "%PDF /ByteRange [0 10 20 30] x /ByteRange\n[ 0  1000\t2000 3000 ]/ByteRange [0 1234567890123 1 1]"
      "/ByteRange [0 1 2 3 /ByteRange [0 10 20 30] /ByteRange[0 4 5 6]/ByteRange";
  const std::vector<ByteRange> whole = find_byte_ranges(file);
  ASSERT_EQ(whole, (std::vector<ByteRange>{{0, 10, 20, 30}, {0, 1000, 2000, 3000}, {0, 4, 5, 6}}));
  // Every name is noted where it stands, arrays or not.
  std::vector<std::uint64_t> names;
  for (auto at = file.find("/ByteRange"); at != std::string::npos; at = file.find("/ByteRange", at + 1)) names.push_back(at);
  for (std::size_t size = 1; size <= file.size(); ++size) {
    ByteRangeScanner scanner;
    for (std::size_t at = 0; at < file.size(); at += size) scanner.feed(std::string_view(file).substr(at, size));
    EXPECT_EQ(scanner.finish(), whole) << "pieces of " << size;
    EXPECT_EQ(scanner.name_offsets(), names) << "pieces of " << size;
  }
}

TEST(ByteRangeScanner, TooManyNamesNoteNone) {
  std::string file;
  for (std::size_t i = 0; i <= ByteRangeScanner::kNameOffsetLimit; ++i) file += "/ByteRange 1 0 R\n";
  ByteRangeScanner scanner;
  // Each line is 17 bytes, so holding back 20 leaves out the last name whole and feeds exactly
  // kNameOffsetLimit names. The one name too many then drops the list instead of leaving a partial
  // one.
  scanner.feed(std::string_view(file).substr(0, file.size() - 20));
  ASSERT_TRUE(scanner.name_offsets());
  EXPECT_EQ(scanner.name_offsets()->size(), ByteRangeScanner::kNameOffsetLimit);
  scanner.feed(std::string_view(file).substr(file.size() - 20));
  scanner.finish();
  EXPECT_FALSE(scanner.name_offsets());
}

TEST(ParsePdfDate, FieldsByPositionAndTheOffset) {
  const std::uint64_t base = 1773500966;  // 2026-03-14 15:09:26 UTC
  // The offset is subtracted to reach UTC: +02'00' gives base - 7200 and -05'30' gives base +
  // 19800. Missing fields take their lowest value, so D:2026 is midnight on 1 January. A result
  // before 1970 is refused, even when only the offset pushes it there.
  testing::expect_table<std::string, std::optional<std::uint64_t>>(parse_pdf_date, {
      {"D:20260314150926Z", base},
      {"D:20260314150926", base},
      {"20260314150926", base},
      {"D:20260314150926+02'00'", base - 7200},
      {"D:20260314150926-05'30'", base + 19800},
      {"D:20260314150926+02", base - 7200},
      {"D:20260314150926+02'xx'", base - 7200},
      {"D:20260314150926+x2'00'", std::nullopt},
      {"D:2026", 1767225600},
      {"D:202603", 1772323200},
      {"D:20261314150926Z", std::nullopt},
      {"D:20260314240000Z", std::nullopt},
      {"D:20250229000000Z", std::nullopt},
      {"D:20240229000000Z", 1709164800},
      {"D:19691231235959Z", std::nullopt},
      {"D:19700101000000+00'01'", std::nullopt},
      {"D:2026031415092a", std::nullopt},
      {"D:2026-03-14", std::nullopt},
      {"D:2026\xc3\xa9", std::nullopt},
      {"D:20260\xc3\xa9", 1767225600},
      {"", std::nullopt},
  });
}

TEST(DecodePdfText, ThreeEncodings) {
  EXPECT_EQ(decode_pdf_text("Approved"), "Approved");
  // FE FF marks big-endian UTF-16, where D83D DCDD is a surrogate pair for one character. The
  // length is given because the bytes include NULs.
  EXPECT_EQ(decode_pdf_text(std::string("\xfe\xff\x00G\x00\xfc\xd8\x3d\xdc\xdd", 10)), "G\xc3\xbc\xf0\x9f\x93\x9d");
  EXPECT_EQ(decode_pdf_text("\xef\xbb\xbfok"), "\xef\xbb\xbfok");
  EXPECT_EQ(decode_pdf_text("\x80\xa0\xe9"), "\xe2\x80\xa2\xe2\x82\xac\xc3\xa9");
  EXPECT_EQ(decode_pdf_text(std::string("\xfe\xff\xdc\x00", 4)), std::nullopt);
  EXPECT_EQ(decode_pdf_text("\xef\xbb\xbf\xff"), std::nullopt);
  EXPECT_EQ(decode_pdf_text("\xad"), std::nullopt);
}

}  // namespace
}  // namespace torvane
