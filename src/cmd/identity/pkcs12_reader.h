// Opens a password-protected PKCS#12 file and takes out one private key with its certificates.
// PKCS12_parse is not used: it takes the first key in file order rather than by name and
// gathers the chain loosely, so the bags are walked here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/identity/signing_key.h"
#include "util/error.h"

namespace torvane {

struct Pkcs12Contents {
  // The first key entry by alias (entries without an alias sort after every named one, among
  // themselves by the hex of their localKeyID, then in file order), as PKCS#8 DER; none when
  // the file holds no key.
  std::optional<SecretBytes> key_pkcs8;
  // That key's own certificate first (same localKeyID, else the one whose public key matches),
  // then its issuers found by name; each as DER. Empty when none belongs to the key.
  std::vector<std::string> chain_der;
};

// More MAC rounds than any real tool writes (they write 2048 to a few hundred thousand).
inline constexpr std::int64_t kMaxMacIterations = 10'000'000;

// The kinds of a reading failure.
enum class Pkcs12Failure {
  Unreadable = 1,  // the reader's own text ("mac verify failure", "not a PKCS#12 file", ...),
                   // meant to follow "Could not open the certificate (wrong password?): "
  BadCertificate,  // a certificate bag that is not one strict DER certificate: "Bad certificate: …"
};

// The password buffer is wiped. Errors have a Pkcs12Failure kind.
Result<Pkcs12Contents> read_pkcs12(std::string_view bytes, std::string password);

}  // namespace torvane
