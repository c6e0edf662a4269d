#include "cmd/identity/signing_identity.h"
#include "core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/settings/settings_file.h"
#include "platform/keyring/credential_store.h"
#include "util/base64.h"
#include "util/json_secret.h"
#include "util/json_write.h"
#include "util/secret_wipe.h"

namespace torvane {

namespace {

// Signed and verified once per key test; never stored or sent.
constexpr std::string_view kKeyTestMessage = "Torvane signing check.";
static_assert(kKeyTestMessage.size() == 22);

struct LoadResult {
  IdentityCacheState state = IdentityCacheState::NoIdentity;
  SharedIdentity identity;
};

LoadResult read_stored_identity(const DataFolder& folder, CredentialStore& keyring) {
  const LoadResult none;
  DataFileRead read = folder.read(kSigningIdentityFileName);
  // A read the system refused is not remembered as no identity: the next use reads again.
  if (read.found == DataFileFound::Unreadable) return LoadResult{IdentityCacheState::NotLoaded, nullptr};
  if (read.found != DataFileFound::Bytes) return none;
  // The file holds the key itself when the keyring does not: its bytes are wiped when done.
  const SecretBytes bytes(std::move(read.bytes));
  auto value = json::read_secret_value(bytes.view());
  if (!value || !value->is_object()) return none;
  // The parsed value holds the key text (from the file or the keyring) on every way out.
  struct WipeKeyMember {
    json::Value& object;
    ~WipeKeyMember() {
      auto key = object.find("key");
      if (key != object.end() && key->is_string()) wipe_secret(key->get_ref<std::string&>());
    }
  } wipe_key_member{*value};
  switch (restore_secret(keyring, *value, "key", kSigningKeyAccount)) {
    case RestoreOutcome::NoReference:
    case RestoreOutcome::Restored:
      break;
    case RestoreOutcome::NoEntry:
      return none;
    case RestoreOutcome::Failed:
      return LoadResult{IdentityCacheState::KeyUnreadable, nullptr};
  }
  auto chain_member = value->find("chain");
  auto key_member = value->find("key");
  if (chain_member == value->end() || !chain_member->is_array() || key_member == value->end() ||
      !key_member->is_string()) {
    return none;
  }
  std::vector<Certificate> chain;
  for (const auto& entry : *chain_member) {
    if (!entry.is_string()) return none;
    auto certificate = decode_certificate(entry.get_ref<const std::string&>());
    if (!certificate) return none;
    chain.push_back(std::move(*certificate));
  }
  SecretBytes key_text(key_member->get<std::string>());
  auto key_der = base64_decode(key_text.view());
  if (!key_der) return none;
  auto identity = check_key_matches_certificate(SecretBytes(std::move(*key_der)), std::move(chain));
  if (!identity) return none;
  return LoadResult{IdentityCacheState::Loaded,
                    std::make_shared<const SigningIdentity>(std::move(*identity))};
}

void set_cache(SigningIdentityCache& cache, IdentityCacheState state, SharedIdentity identity) {
  SharedIdentity previous;
  {
    std::lock_guard lock(cache.mutex);
    previous = std::move(cache.identity);
    cache.identity = std::move(identity);
    cache.state = state;
  }
  // `previous` is released here, outside the lock.
}

}  // namespace


SharedIdentity load_signing_identity(IdentityState& state) {
  SigningIdentityCache& cache = state.cache;
  std::lock_guard lock(cache.mutex);
  if (cache.state == IdentityCacheState::NotLoaded) {
    LoadResult loaded = read_stored_identity(state.folder, state.keyring);
    cache.state = loaded.state;
    cache.identity = std::move(loaded.identity);
  }
  return cache.identity;
}

Result<SharedIdentity> require_signing_identity(IdentityState& state) {
  auto identity = load_signing_identity(state);
  if (!identity) return fail(std::string(kNoIdentityText));
  return identity;
}

bool signing_key_unreadable(IdentityState& state) {
  load_signing_identity(state);
  std::lock_guard lock(state.cache.mutex);
  return state.cache.state == IdentityCacheState::KeyUnreadable;
}

Result<SigningIdentity> check_key_matches_certificate(SecretBytes key_der,
                                                      std::vector<Certificate> chain) {
  if (chain.empty()) return fail(std::string(kNoCertificateForKeyText));
  auto key = TV_TRY(parse_signing_key(key_der.view()));
  auto signature = key.sign(kKeyTestMessage);
  if (!signature || !verify_with_certificate(chain.front(), kKeyTestMessage, *signature)) {
    return fail(std::string(kKeyMismatchText));
  }
  return SigningIdentity{std::move(key), std::move(chain), std::move(key_der)};
}

Result<std::string> sign_with_identity(const SigningIdentity& identity, std::string_view message) {
  return identity.signing_key.sign(message);
}

std::vector<std::string> encode_certificate_chain(const std::vector<Certificate>& chain) {
  std::vector<std::string> out;
  out.reserve(chain.size());
  for (const auto& certificate : chain) out.push_back(base64_encode(certificate.der()));
  return out;
}

void put_chain_field(json::Value& object, const std::vector<std::string>& chain) {
  object["chain"] = chain;
}

Result<SharedIdentity> store_signing_identity(IdentityState& state, SigningIdentity identity) {
  json::Value stored = json::Value::object();
  put_chain_field(stored, encode_certificate_chain(identity.chain));
  stored["key"] = base64_encode(identity.key_der.view());

  // The one account's entry is replaced, not added to: the store holds one key at most. The
  // old entry is read first, so a failed write below can put it back; a key the store did not
  // take goes into the file, and then the old entry goes once the file is written.
  KeyringChange change(state.keyring);
  change.move_secret(stored, "key", kSigningKeyAccount);

  Result<void> written = state.folder.create();
  if (written) {
    std::string bytes = json::write_secret_compact(stored);
    // An identity file this run could not read is set aside, not written over: it may hold the
    // only copy of a key.
    auto reads = [](std::string_view old) {
      auto value = json::read_secret_value(old);
      if (!value) return false;
      const json::WipeStringsAtExit wipe_value(*value);
      if (!value->is_object()) return false;
      const auto chain = value->find("chain");
      const auto key = value->find("key");
      return chain != value->end() && chain->is_array() && key != value->end() && key->is_string();
    };
    written = state.folder.replace(kSigningIdentityFileName, bytes, reads);
    wipe_secret(bytes);
    if (!written) {
      written = std::unexpected(Error{
          fmt::format("Save signing certificate: {}", written.error().message), written.error().os_code});
    }
  }
  if (auto key = stored.find("key"); key != stored.end() && key->is_string()) {
    wipe_secret(key->get_ref<std::string&>());
  }
  if (!written) {
    change.roll_back();
    return std::unexpected(written.error());
  }
  change.written();
  auto shared = std::make_shared<const SigningIdentity>(std::move(identity));
  set_cache(state.cache, IdentityCacheState::Loaded, shared);
  return shared;
}

Result<void> remove_signing_identity(IdentityState& state) {
  // The file goes first: should it stay, the identity stays whole (file and key) and usable.
  if (auto removed = state.folder.remove(kSigningIdentityFileName); !removed) return std::unexpected(removed.error());
  state.keyring.remove(kSigningKeyAccount);
  set_cache(state.cache, IdentityCacheState::NoIdentity, nullptr);
  return {};
}

std::optional<TrustedCert> own_identity_cert(IdentityState& state) {
  auto identity = load_signing_identity(state);
  if (!identity) return std::nullopt;
  const Certificate& own = identity->chain.front();
  return TrustedCert{name_attribute(own.subject(), oid::kCommonName.dotted).value_or("Unnamed"),
                     certificate_key_id(own), own.text(), false, 0};
}

Result<PdfSigner> prepare_pdf_signer(IdentityState& state) {
  auto identity = TV_TRY(require_signing_identity(state));
  Settings settings = load_settings_without_token(state.folder);
  std::string contact =
      name_attribute((identity)->chain.front().subject(), oid::kEmailAddress.dotted).value_or("");
  return PdfSigner{std::move(identity), std::move(settings.sign_reason),
                   std::move(settings.sign_location), std::move(contact)};
}

void forget_signing_identity(IdentityState& state) {
  set_cache(state.cache, IdentityCacheState::NotLoaded, nullptr);
}

}  // namespace torvane
