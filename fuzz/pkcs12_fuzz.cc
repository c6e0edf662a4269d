// PKCS#12 files: any bytes, with an empty and a fixed password; every certificate handed back
// is one strict DER certificate.
#include "cmd/identity/pkcs12_reader.h"
#include "fuzz/fuzz_target.h"
#include "lib/x509/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* password : {"", "secret"}) {
    auto contents = torvane::read_pkcs12(fuzz_bytes(data, size), password);
    if (!contents) continue;
    for (const auto& der : contents->chain_der) FUZZ_ASSERT(torvane::decode_certificate_der(der));
  }
  return 0;
}
