#include "cmd/identity/pkcs12_reader.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "util/hex.h"

namespace torvane {

namespace {

// Files exported with RC2 or 3DES need the legacy provider; loading any provider switches off
// the implicit default one, so both are loaded, once per process.
void load_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
  });
}

std::string reason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

std::string der_of(X509* certificate) {
  unsigned char* out = nullptr;
  int length = i2d_X509(certificate, &out);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

std::string local_key_id(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (attribute == nullptr || attribute->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* value = attribute->value.octet_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::optional<std::string> friendly_name(const PKCS12_SAFEBAG* bag) {
  char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
  if (name == nullptr) return std::nullopt;
  std::string out(name);
  OPENSSL_free(name);
  return out;
}

struct KeyEntry {
  std::optional<std::string> alias;
  std::string key_id;
  std::size_t order = 0;
  SecretBytes pkcs8;
};

struct CertEntry {
  std::string key_id;
  std::shared_ptr<X509> certificate;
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
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  return {};
}

Result<void> walk_bags(Walk& walk, const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
  if (depth > 8) return fail("safe contents nested too deeply");
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        TV_TRY(take_p8(walk, bag, PKCS12_SAFEBAG_get0_p8inf(bag)));
        break;
      case NID_pkcs8ShroudedKeyBag: {
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, walk.pass, walk.pass_length);
        if (p8 == nullptr) return fail("could not decrypt the private key: " + reason("bad decrypt"));
        auto taken = take_p8(walk, bag, p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        TV_TRY(taken);
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509* certificate = PKCS12_SAFEBAG_get1_cert(bag);
        if (certificate == nullptr) return fail("unreadable certificate: " + reason("bad encoding"));
        walk.certs.push_back(CertEntry{local_key_id(bag), std::shared_ptr<X509>(certificate, X509_free)});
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
    PKCS8_PRIV_KEY_INFO* p8 =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key.pkcs8.bytes().size()));
    EVP_PKEY* pkey = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(p8);
    for (std::size_t i = 0; pkey != nullptr && i < certs.size() && !own; ++i) {
      const EVP_PKEY* public_key = X509_get0_pubkey(certs[i].certificate.get());
      if (public_key != nullptr && EVP_PKEY_eq(public_key, pkey) == 1) own = i;
    }
    EVP_PKEY_free(pkey);
    ERR_clear_error();
  }
  if (!own) return chain;
  std::size_t current = *own;
  used[current] = true;
  chain.push_back(der_of(certs[current].certificate.get()));
  for (;;) {
    X509* at = certs[current].certificate.get();
    if (X509_NAME_cmp(X509_get_issuer_name(at), X509_get_subject_name(at)) == 0) break;
    std::optional<std::size_t> issuer;
    for (std::size_t i = 0; i < certs.size() && !issuer; ++i) {
      if (!used[i] && X509_NAME_cmp(X509_get_subject_name(certs[i].certificate.get()),
                                    X509_get_issuer_name(at)) == 0) {
        issuer = i;
      }
    }
    if (!issuer) break;
    used[*issuer] = true;
    current = *issuer;
    chain.push_back(der_of(certs[current].certificate.get()));
  }
  return chain;
}

}  // namespace

Result<Pkcs12Contents> read_pkcs12(std::string_view bytes, std::string password) {
  struct Wipe {
    std::string& text;
    ~Wipe() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
  } wipe{password};
  load_providers();
  ERR_clear_error();

  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())), PKCS12_free);
  if (!p12) {
    ERR_clear_error();
    return fail("not a PKCS#12 file");
  }

  // An empty password may have been applied as no password or as the empty string.
  const char* pass = password.c_str();
  int pass_length = static_cast<int>(password.size());
  if (PKCS12_mac_present(p12.get())) {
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
    if (!verified) return fail("mac verify failure");
  }

  Walk walk{pass, pass_length, {}, {}};
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (safes == nullptr) return fail("unreadable contents: " + reason("bad encoding"));
  Result<void> walked;
  for (int i = 0; walked && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags = PKCS12_unpack_p7data(safe);
        break;
      case NID_pkcs7_encrypted:
        bags = PKCS12_unpack_p7encdata(safe, pass, pass_length);
        break;
      default:
        continue;  // enveloped (public-key protected) safes cannot be opened with a password
    }
    if (bags == nullptr) {
      walked = fail("could not decrypt the contents: " + reason("bad decrypt"));
      break;
    }
    walked = walk_bags(walk, bags, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  TV_TRY(std::move(walked));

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
