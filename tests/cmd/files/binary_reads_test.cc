/*
 * Exercises two ways of returning a file's bytes: as a Base64 data URL and as raw PDF bytes. A
 * case writes a file into the scratch docs folder, then either calls the command by name and
 * compares the whole reply text, prefix included, or hands a path from checked() to read_pdf_file
 * and looks at the result itself. The second way shows the bare error message, without the "error:
 * " that the command reply puts before it.
 */
#include "cmd/files/binary_reads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/files/files_fixture.h"
#include "lib/access/checked_path_fixture.h"
#include "util/base64.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

using BinaryReads = FilesFixture;

// The match ignores case and uses only the text after the last dot: archive.tar.gz counts as gz,
// which has no type here and falls back to application/octet-stream. A leading dot starts no
// extension, so .png falls back too.
TEST_F(BinaryReads, DataUrlTypeComesFromTheExtension) {
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"},     {"a.jpeg", "image/jpeg"},     {"clip.MoV", "video/quicktime"},
      {"a.png", "image/png"},          {"a.gif", "image/gif"},       {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},      {"a.mp4", "video/mp4"},       {"a.webm", "video/webm"},
      {"a.pdf", "application/pdf"},    {".png", "application/octet-stream"},
      {"README", "application/octet-stream"}, {"archive.tar.gz", "application/octet-stream"},
      {"name.", "application/octet-stream"},
  };
  // The explicit length keeps the leading zero byte, at which a plain C string would end: 3
  // escaped bytes and 7 letters make 10.
  const std::string bytes("\x00\x01\xFFpayload", 10);
  for (const auto& c : cases) {
    write_file(docs() / c.name, bytes);
    if (c.name.starts_with(".")) fixture_.shell.queue_dialog_answer("Allow");  // a dot-name asks first
    EXPECT_EQ(call_path("read_file_base64", (docs() / c.name).string()),
              "ok: \"data:" + c.type + ";base64," + base64_encode(bytes) + "\"")
        << c.name;
  }
  // Lengths of every remainder by three, longer than one read.
  for (std::size_t size : {200000, 200001, 200002}) {
    std::string big(size, '\0');
    // The pattern repeats every 251 bytes, a prime, so a block lost or repeated at a power-of-two
    // boundary would shift it and show.
    for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<char>(i * 7919 % 251);
    write_file(docs() / "big.png", big);
    EXPECT_EQ(call_path("read_file_base64", (docs() / "big.png").string()),
              "ok: \"data:image/png;base64," + base64_encode(big) + "\"")
        << size;
  }
  write_file(docs() / "empty.png", "");
  EXPECT_EQ(call_path("read_file_base64", (docs() / "empty.png").string()), "ok: \"data:image/png;base64,\"");
  EXPECT_EQ(call_path("read_file_base64", (docs() / "gone.png").string()),
            "error: No such file or directory (os error 2)");
}

TEST_F(BinaryReads, PdfBytesComeBackRawWhateverTheName) {
  const std::string pdf = "%PDF-1.4\n\x00\xFF binary\n%%EOF";
  write_file(docs() / "report.bin", pdf);
  EXPECT_EQ(call_path("read_pdf_bytes", (docs() / "report.bin").string()), "bytes: " + pdf);
}

// The whole five-byte signature has to fit in the first 1024 bytes: at offset 1019 it ends at 1024
// and passes, at 1020 it would need byte 1025 and is refused.
TEST_F(BinaryReads, PdfSignatureMustStartWithinTheFirst1024Bytes) {
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"at1019.pdf", std::string(1019, ' ') + "%PDF-1.7 rest", true},
      {"at1020.pdf", std::string(1020, ' ') + "%PDF-1.7 rest", false},
      {"short.pdf", "%PDF", false},
      {"tiny.pdf", "%PD", false},
      {"exact.pdf", "%PDF-", true},
  };
  for (const auto& c : cases) {
    write_file(docs() / c.name, c.bytes);
    auto read = read_pdf_file(checked(docs() / c.name));
    if (c.accepted) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, c.bytes);
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, "Not a PDF file") << c.name;
    }
  }
}

TEST_F(BinaryReads, PdfSizeLimitIsCheckedOnTheReportedLength) {
  // Sparse files: no disk space is used for the zeros.
  const fs::path at_limit = docs() / "limit.pdf";
  write_file(at_limit, "%PDF-1.7\n");
  // Extends the nine written bytes with zeros to exactly 512 * 1024 * 1024, the largest length
  // accepted.
  ASSERT_EQ(::truncate(at_limit.c_str(), 536870912), 0);
  auto read = read_pdf_file(checked(at_limit));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 536870912u);
  EXPECT_EQ(read->substr(0, 9), "%PDF-1.7\n");
  // Lets go of the 512 MiB string before the next case.
  read = {};

  const fs::path over = docs() / "over.pdf";
  write_file(over, "%PDF-1.7\n");
  // One byte over, with a valid signature, so the length alone is the reason to refuse. In whole
  // megabytes the size still reads 512, the same as the limit.
  ASSERT_EQ(::truncate(over.c_str(), 536870913), 0);
  EXPECT_EQ(call_path("read_pdf_bytes", over.string()), "error: PDF is too large to open (512 MB; limit 512 MB)");
}

TEST_F(BinaryReads, PdfReadFailuresAreTheSystemText) {
  EXPECT_EQ(call_path("read_pdf_bytes", (docs() / "none.pdf").string()),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(call_path("read_pdf_bytes", docs().string()), "error: Is a directory (os error 21)");
}

TEST_F(BinaryReads, GateRefusalsComeBackUnchanged) {
  const fs::path secret = home() / ".hidden.pdf";
  // The file exists and begins with the signature, so the refusal can only come from the gate; no
  // "Allow" is queued for its hidden name.
  write_file(secret, "%PDF-1.7");
  const std::string denied = "error: Access to " + secret.string() + " was denied.";
  EXPECT_EQ(call_path("read_pdf_bytes", secret.string()), denied);
  EXPECT_EQ(call_path("read_file_base64", secret.string()), denied);
}

}  // namespace
}  // namespace torvane::testing
