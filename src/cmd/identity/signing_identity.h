// The device's one signing identity: a certificate chain (own certificate first) and the private
// key of its first certificate. It lives in signing_identity.json in the data folder (0600),
// with the key moved to the credential store under "signing-identity-key" where the store takes
// it, and in memory as a shared, read-only SigningIdentity in the application's IdentityState.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/identity/signing_key.h"
#include "lib/x509/certificate.h"
#include "cmd/trust/trust_store.h"
#include "core/data_folder.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane {

class CredentialStore;

inline constexpr std::string_view kSigningIdentityFileName = "signing_identity.json";
inline constexpr std::string_view kNoIdentityText =
    "Set up your signing certificate in Settings \u2192 Trust & Signing first.";
inline constexpr std::string_view kNoCertificateForKeyText =
    "The certificate file has no certificate for its key.";
inline constexpr std::string_view kKeyMismatchText =
    "The private key doesn't belong to the certificate.";
// Given instead of replacing an identity whose key the credential store could not hand over
// when it was loaded: that identity may be perfectly good, so it is never dropped unasked.
inline constexpr std::string_view kKeyUnreadableText =
    "Your current signing certificate's key could not be read from the credential store just "
    "now, so it was not replaced. Try again, or remove the current certificate first.";

struct SigningIdentity {
  SigningKey signing_key;
  std::vector<Certificate> chain;  // never empty
  SecretBytes key_der;             // the PKCS#8 the key was parsed from
};

using SharedIdentity = std::shared_ptr<const SigningIdentity>;

enum class IdentityCacheState {
  NotLoaded,
  NoIdentity,
  // No identity in memory because the credential store did not answer for the key that the
  // file refers to: there may well be one.
  KeyUnreadable,
  Loaded,
};

struct SigningIdentityCache {
  std::mutex mutex;
  IdentityCacheState state = IdentityCacheState::NotLoaded;
  SharedIdentity identity;
};

// The identity area's state: the data folder its file is in, the cache, and the credential
// store that holds the key.
struct IdentityState {
  IdentityState(DataFolder folder, CredentialStore& keyring) : folder(std::move(folder)), keyring(keyring) {}
  IdentityState(const IdentityState&) = delete;
  IdentityState& operator=(const IdentityState&) = delete;

  const DataFolder folder;
  CredentialStore& keyring;
  SigningIdentityCache cache;
};

// The identity, or none; the first call reads the file and the credential store and runs the
// key test, every later call answers from the cache.
SharedIdentity load_signing_identity(IdentityState& state);
// The identity, or kNoIdentityText.
Result<SharedIdentity> require_signing_identity(IdentityState& state);
// Whether the last load found a key reference the credential store could not answer for.
bool signing_key_unreadable(IdentityState& state);

// Parses the key and checks by a test signature that it belongs to chain[0]. Errors:
// kNoCertificateForKeyText, kUnsupportedKeyText, kKeyMismatchText.
Result<SigningIdentity> check_key_matches_certificate(SecretBytes key_der,
                                                      std::vector<Certificate> chain);

Result<std::string> sign_with_identity(const SigningIdentity& identity, std::string_view message);

// Writes the credential entry and the file, then makes it the cached identity. Should the
// folder or the file write fail, the credential entry is put back as it was. Errors: the
// folder's OS text, or "Save signing certificate: {os text}".
Result<SharedIdentity> store_signing_identity(IdentityState& state, SigningIdentity identity);

// Deletes the file (a missing one is fine; any other failure is its OS text and changes
// nothing), then the credential entry, and leaves the cache with no identity.
Result<void> remove_signing_identity(IdentityState& state);

std::vector<std::string> encode_certificate_chain(const std::vector<Certificate>& chain);
void put_chain_field(json::Value& object, const std::vector<std::string>& chain);

// The own certificate as a trusted entry (name, or "Unnamed"; ca false; added_at 0).
std::optional<TrustedCert> own_identity_cert(IdentityState& state);
// The same as the trust questions ask for it (an OwnCertificate), asked at each use.
inline auto own_certificate_source(IdentityState& state) {
  return [&state] { return own_identity_cert(state); };
}

struct PdfSigner {
  SharedIdentity identity;
  std::string reason;
  std::string location;
  std::string contact_info;  // the subject's first emailAddress, or empty
};

// The reason and location are read anew from settings.json at every call; the agent token in
// the same file is neither asked of the credential store nor kept.
Result<PdfSigner> prepare_pdf_signer(IdentityState& state);

// Back to "not loaded", so the next use reads the file again (tests).
void forget_signing_identity(IdentityState& state);

}  // namespace torvane
