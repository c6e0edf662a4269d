// Certificates: an accepted DER certificate is exactly the bytes given, and its text form
// decodes to the same certificate.
#include "fuzz/fuzz_target.h"
#include "lib/x509/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto certificate = torvane::decode_certificate_der(fuzz_bytes(data, size));
  if (!certificate) return 0;
  FUZZ_ASSERT(certificate->der() == fuzz_bytes(data, size));
  auto again = torvane::decode_certificate(certificate->text());
  FUZZ_ASSERT(again && again->der() == certificate->der());
  (void)torvane::name_string(certificate->subject());
  (void)torvane::key_usage_flags(*certificate);
  (void)torvane::certificate_can_issue(*certificate);
  return 0;
}
