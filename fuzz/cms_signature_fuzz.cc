// The CMS SignedData of a PDF signature, as any bytes: they are put hex-encoded between the
// two signed ranges of a small file and checked the way a signature is verified. The reader is
// lenient (BER from other tools) but bounded by its input; an intact verdict names a signer.
#include <string>

#include "cmd/pdf/cms_signature.h"
#include "cmd/pdf/pdf_signature_check.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string prefix = "%PDF-1.7\n1 0 obj <</Type /Sig /Contents ";
  const std::string suffix = " >> endobj\n%%EOF\n";
  const std::string file = prefix + "<" + torvane::hex_upper(fuzz_bytes(data, size)) + ">" + suffix;
  const std::uint64_t b = prefix.size();
  const std::uint64_t c = file.size() - suffix.size();
  auto check = torvane::check_signature_range(file, {0, b, c, suffix.size()});
  if (!check.problem) FUZZ_ASSERT(!check.chain.empty());
  return 0;
}
