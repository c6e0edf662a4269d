#include "cmd/identity/pkcs12_reader.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "lib/x509/certificate.h"
#include "lib/x509/der.h"
#include "util/c_handle.h"
#include "util/hex.h"
#include "util/secret_wipe.h"

namespace torvane {

namespace {

void openssl_free(void* memory) { OPENSSL_free(memory); }

using Pkcs8 = CHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Pkey = CHandle<EVP_PKEY, EVP_PKEY_free>;

// Files exported with RC2 or 3DES need the legacy provider; loading any provider switches off
// the implicit default one, so both are loaded, once per process.
void load_providers() {
  static std::once_flag once;
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* standard = nullptr;
  std::call_once(once, [] {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    standard = OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
    // Unloaded at exit, so that what they hold is handed back rather than left to the end of
    // the process.
    std::atexit([] {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    });
  });
}

std::string reason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

std::string local_key_id(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (attribute == nullptr || attribute->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* value = attribute->value.octet_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::optional<std::string> friendly_name(const PKCS12_SAFEBAG* bag) {
  CHandle<char, openssl_free> name(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
  if (!name) return std::nullopt;
  return std::string(name.get());
}

// The certValue octets of a certificate bag as the file holds them. OpenSSL offers the bag
// only decoded, so the bag is written out (an OCTET STRING keeps its octets) and walked:
// SafeBag ::= SEQUENCE { bagId, [0] EXPLICIT CertBag, attributes }, CertBag ::= SEQUENCE {
// certId, [0] EXPLICIT OCTET STRING }.
Result<std::string> cert_bag_bytes(const PKCS12_SAFEBAG* bag) {
  unsigned char* out = nullptr;
  int length = i2d_PKCS12_SAFEBAG(bag, &out);
  CHandle<unsigned char, openssl_free> owned(out);
  if (length <= 0) return fail("Bad certificate: not an X.509 certificate");
  std::string encoded(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  auto octets = [&]() -> Result<std::string> {
    der::Reader top(encoded);
    der::Reader safe_bag = der::Reader::inside(TV_TRY(top.read(der::kSequence)));
    TV_TRY(safe_bag.read(der::kObjectIdentifier));
    der::Reader wrapper = der::Reader::inside(TV_TRY(safe_bag.read(der::context_tag(0, true))));
    der::Reader cert_bag = der::Reader::inside(TV_TRY(wrapper.read(der::kSequence)));
    TV_TRY(cert_bag.read(der::kObjectIdentifier));
    der::Reader value = der::Reader::inside(TV_TRY(cert_bag.read(der::context_tag(0, true))));
    return std::string(TV_TRY(value.read(der::kOctetString)).contents);
  }();
  if (!octets) return fail("Bad certificate: not an X.509 certificate");
  return octets;
}

std::unexpected<Error> unreadable(std::string text) {
  return fail_kind(Pkcs12Failure::Unreadable, Error::text(std::move(text)));
}
Error as_unreadable(Error error) { return Error::of_kind(Pkcs12Failure::Unreadable, std::move(error)); }

// Every key derivation of the file (the MAC's and each PBE's) runs the rounds it asks for; a
// hostile file could ask for billions, minutes of CPU that cannot be cancelled. The count is
// checked before any derivation. No count stands for one round.
Result<void> check_rounds(const ASN1_INTEGER* iterations) {
  std::int64_t rounds = 1;
  if (iterations != nullptr && ASN1_INTEGER_get_int64(&rounds, iterations) != 1) rounds = -1;
  ERR_clear_error();
  if (rounds >= 1 && rounds <= kMaxMacIterations) return {};
  return unreadable(fmt::format("the file asks for {} key-derivation rounds; at most {} are accepted",
                                iterations != nullptr && rounds >= 1 ? std::to_string(rounds) : std::string("too many"),
                                kMaxMacIterations));
}

// The rounds of a password-based encryption: PKCS#12's own schemes carry them in their
// PBEParameter, PBES2 in the parameters of its PBKDF2. Parameters that do not decode are left
// to OpenSSL's decryption, which refuses them.
Result<void> check_pbe_rounds(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return {};
  auto sequence_of = [](const X509_ALGOR* of) -> const ASN1_STRING* {
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, of);
    return type == V_ASN1_SEQUENCE ? static_cast<const ASN1_STRING*>(value) : nullptr;
  };
  const ASN1_STRING* parameters = sequence_of(algorithm);
  if (parameters == nullptr) return {};
  const unsigned char* cursor = ASN1_STRING_get0_data(parameters);
  const long length = ASN1_STRING_length(parameters);
  if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
    CHandle<PBEPARAM, PBEPARAM_free> pbe(d2i_PBEPARAM(nullptr, &cursor, length));
    ERR_clear_error();
    return pbe ? check_rounds(pbe->iter) : Result<void>{};
  }
  CHandle<PBE2PARAM, PBE2PARAM_free> pbes2(d2i_PBE2PARAM(nullptr, &cursor, length));
  ERR_clear_error();
  if (!pbes2 || OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) return {};
  const ASN1_STRING* kdf_parameters = sequence_of(pbes2->keyfunc);
  if (kdf_parameters == nullptr) return {};
  cursor = ASN1_STRING_get0_data(kdf_parameters);
  CHandle<PBKDF2PARAM, PBKDF2PARAM_free> kdf(d2i_PBKDF2PARAM(nullptr, &cursor, ASN1_STRING_length(kdf_parameters)));
  ERR_clear_error();
  return kdf ? check_rounds(kdf->iter) : Result<void>{};
}

struct KeyEntry {
  std::optional<std::string> alias;
  std::string key_id;
  std::size_t order = 0;
  SecretBytes pkcs8;
};

struct CertEntry {
  std::string key_id;
  Certificate certificate;
};

struct Walk {
  const char* pass;
  int pass_length;
  std::vector<KeyEntry> keys;
  std::vector<CertEntry> certs;
};

Result<void> take_p8(Walk& walk, const PKCS12_SAFEBAG* bag, const PKCS8_PRIV_KEY_INFO* p8) {
  unsigned char* out = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  if (length <= 0) return fail("unreadable private key: " + reason("encoding failed"));
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_clear_free(out, static_cast<std::size_t>(length));
  walk.keys.push_back(KeyEntry{friendly_name(bag), local_key_id(bag), walk.keys.size(),
                               SecretBytes(std::move(bytes))});
  wipe_secret(bytes);
  return {};
}

Result<void> walk_bags(Walk& walk, const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
  if (depth > 8) return unreadable("safe contents nested too deeply");
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        TV_TRY_MAP(take_p8(walk, bag, PKCS12_SAFEBAG_get0_p8inf(bag)), as_unreadable);
        break;
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        TV_TRY(check_pbe_rounds(algorithm));
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, walk.pass, walk.pass_length);
        if (p8 == nullptr) return unreadable("could not decrypt the private key: " + reason("bad decrypt"));
        auto taken = take_p8(walk, bag, p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        TV_TRY_MAP(taken, as_unreadable);
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        // The bag's own bytes go through the strict reader and are kept as they are: OpenSSL's
        // reader would take BER and hand back a re-encoding.
        auto bytes = cert_bag_bytes(bag);
        auto certificate = bytes ? decode_certificate_der(*bytes) : Result<Certificate>(std::unexpected(bytes.error()));
        if (!certificate) {
          return fail_kind(Pkcs12Failure::BadCertificate, certificate.error());
        }
        walk.certs.push_back(CertEntry{local_key_id(bag), std::move(*certificate)});
        break;
      }
      case NID_safeContentsBag:
        TV_TRY(walk_bags(walk, PKCS12_SAFEBAG_get0_safes(bag), depth + 1));
        break;
      default:
        break;  // CRLs, secrets and unknown bags play no part
    }
  }
  return {};
}

bool same_name(const Certificate& issued, const Certificate& issuer) {
  // OpenSSL compares names in their canonical form; a certificate OpenSSL cannot read (a name
  // that is not UTF-8) is compared byte for byte.
  if (issued.x509() != nullptr && issuer.x509() != nullptr) {
    return X509_NAME_cmp(X509_get_issuer_name(issued.x509()), X509_get_subject_name(issuer.x509())) == 0;
  }
  return issued.issuer() == issuer.subject();
}

bool self_issued(const Certificate& certificate) { return same_name(certificate, certificate); }

bool has_public_key(const Certificate& certificate, const EVP_PKEY* key) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(certificate.spki_der().data());
  Pkey public_key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(certificate.spki_der().size())));
  return public_key && EVP_PKEY_eq(public_key.get(), key) == 1;
}

// The certificates of the chosen key: its own, then issuers by name, each used once.
std::vector<std::string> chain_for(const KeyEntry& key, const std::vector<CertEntry>& certs) {
  std::vector<std::string> chain;
  std::vector<bool> used(certs.size(), false);
  std::optional<std::size_t> own;
  if (!key.key_id.empty()) {
    for (std::size_t i = 0; i < certs.size() && !own; ++i) {
      if (certs[i].key_id == key.key_id) own = i;
    }
  }
  if (!own) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(key.pkcs8.bytes().data());
    Pkcs8 p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key.pkcs8.bytes().size())));
    Pkey pkey(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    for (std::size_t i = 0; pkey && i < certs.size() && !own; ++i) {
      if (has_public_key(certs[i].certificate, pkey.get())) own = i;
    }
    ERR_clear_error();
  }
  if (!own) return chain;
  std::size_t current = *own;
  used[current] = true;
  chain.push_back(certs[current].certificate.der());
  for (;;) {
    const Certificate& at = certs[current].certificate;
    if (self_issued(at)) break;
    std::optional<std::size_t> issuer;
    for (std::size_t i = 0; i < certs.size() && !issuer; ++i) {
      if (!used[i] && same_name(at, certs[i].certificate)) issuer = i;
    }
    if (!issuer) break;
    used[*issuer] = true;
    current = *issuer;
    chain.push_back(certs[current].certificate.der());
  }
  return chain;
}

}  // namespace

Result<Pkcs12Contents> read_pkcs12(std::string_view bytes, std::string password) {
  const WipeAtExit wipe(password);
  load_providers();
  ERR_clear_error();

  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  CHandle<PKCS12, PKCS12_free> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!p12) {
    ERR_clear_error();
    return unreadable("not a PKCS#12 file");
  }

  // An empty password may have been applied as no password or as the empty string.
  const char* pass = password.c_str();
  int pass_length = static_cast<int>(password.size());
  if (PKCS12_mac_present(p12.get())) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
    TV_TRY(check_rounds(iterations));
    bool verified = false;
    if (password.empty()) {
      if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
        pass = nullptr;
        verified = true;
      } else if (PKCS12_verify_mac(p12.get(), "", 0) == 1) {
        verified = true;
      }
    } else {
      verified = PKCS12_verify_mac(p12.get(), pass, pass_length) == 1;
    }
    ERR_clear_error();
    if (!verified) return unreadable("mac verify failure");
  }

  Walk walk{pass, pass_length, {}, {}};
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (safes == nullptr) return unreadable("unreadable contents: " + reason("bad encoding"));
  Result<void> walked;
  for (int i = 0; walked && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags = PKCS12_unpack_p7data(safe);
        break;
      case NID_pkcs7_encrypted:
        if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) break;
        walked = check_pbe_rounds(safe->d.encrypted->enc_data->algorithm);
        if (walked) bags = PKCS12_unpack_p7encdata(safe, pass, pass_length);
        break;
      default:
        continue;  // enveloped (public-key protected) safes cannot be opened with a password
    }
    if (!walked) break;
    if (bags == nullptr) {
      walked = unreadable("could not decrypt the contents: " + reason("bad decrypt"));
      break;
    }
    walked = walk_bags(walk, bags, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (!walked) return std::unexpected(walked.error());

  Pkcs12Contents contents;
  if (walk.keys.empty()) return contents;
  std::stable_sort(walk.keys.begin(), walk.keys.end(), [](const KeyEntry& a, const KeyEntry& b) {
    if (a.alias.has_value() != b.alias.has_value()) return a.alias.has_value();
    if (a.alias && *a.alias != *b.alias) return *a.alias < *b.alias;
    if (!a.alias && a.key_id != b.key_id) return hex_encode(a.key_id) < hex_encode(b.key_id);
    return a.order < b.order;
  });
  contents.chain_der = chain_for(walk.keys.front(), walk.certs);
  contents.key_pkcs8 = std::move(walk.keys.front().pkcs8);
  return contents;
}

}  // namespace torvane
