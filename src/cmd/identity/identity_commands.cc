/*
 * Implements the commands that show, import, create and remove the signing identity, and binds two
 * trust questions to it. Import and create each build a checked identity, then share one path that
 * refuses to replace an unreadable key, stores the identity and replies with its JSON description.
 * The command rows are thin wrappers over these bodies and keep references to the identity and
 * trust states, so both must outlive the rows.
 */
#include "cmd/identity/identity_commands.h"
#include "core/data_files.h"

#include "core/core.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/identity/identity_create.h"
#include "cmd/identity/identity_info.h"
#include "cmd/identity/pkcs12_reader.h"
#include "cmd/identity/signing_identity.h"
#include "cmd/trust/chain_status.h"
#include "cmd/trust/trust_status.h"

namespace torvane {

namespace {

// An identity whose key the store could not hand over just now is not replaced unasked.
Result<void> refuse_to_hide_unreadable_identity(IdentityState& state) {
  // Import and create would otherwise overwrite an identity that may become readable again later.
  if (signing_key_unreadable(state)) return fail(std::string(kKeyUnreadableText));
  return {};
}

// The refusal has to come before the store call, which replaces what is there. The reply describes
// the identity the store returned, since the argument has been moved away by then.
Result<std::string> stored_info(IdentityState& state, SigningIdentity identity) {
  TV_TRY(refuse_to_hide_unreadable_identity(state));
  auto stored = TV_TRY(store_signing_identity(state, std::move(identity)));
  return serialize_identity_info(identity_info_value(*stored));
}

struct ImportArgs {
  ReadPathArg path;
  std::string password;
  static auto fields() { return std::tuple{path_arg("path", &ImportArgs::path), arg("password", &ImportArgs::password)}; }
};

// Only the name has to hold text: creation accepts an empty organisation or email and leaves that
// attribute out of the certificate.
struct CreateArgs {
  std::string name;
  std::string organisation;
  std::string email;
  static auto fields() {
    return std::tuple{arg("name", &CreateArgs::name), arg("organisation", &CreateArgs::organisation),
                      arg("email", &CreateArgs::email)};
  }
};

// The bodies return text that is already serialized JSON, so it is wrapped as JsonText here; an
// error passes through unchanged.
Result<JsonText> written(Result<std::string> json_text) { return JsonText{TV_TRY(std::move(json_text))}; }

// The signature is optional, so content can be checked without one, whereas signature_status
// requires it.
struct CheckArgs {
  std::string content;
  std::optional<SignedCommands> signature;
  static auto fields() {
    return std::tuple{arg("content", &CheckArgs::content), arg("signature", &CheckArgs::signature)};
  }
};

struct SignatureArgs {
  SignedCommands signature;
  static auto fields() { return std::tuple{arg("signature", &SignatureArgs::signature)}; }
};

}  // namespace

// Both ends count as valid: with not_after = 1000, a time of 1000 passes and 1001 fails.
bool certificate_valid_at(const Certificate& certificate, std::uint64_t now) {
  return certificate.not_before() <= now && now <= certificate.not_after();
}

Result<std::string> identity_info_command(IdentityState& state) {
  auto identity = load_signing_identity(state);
  // Having no identity is an ordinary answer, the JSON text null, and not an error.
  if (!identity) return std::string("null");
  return serialize_identity_info(identity_info_value(*identity));
}

// Runs from cheap to final: read, decrypt, decode the chain, match the key, then check usage and
// dates. Nothing is stored until all of these pass, so a failed import leaves the current identity
// in place.
Result<std::string> identity_import(IdentityState& state, const ReadPathArg& path, std::string password) {
  auto bytes = read_checked_file(*path);
  if (!bytes) return fail(fmt::format("{}: {}", echo_text(path.given()), bytes.error().message));
  auto contents = read_pkcs12(*bytes, std::move(password));
  // This failure keeps its own message; the wrong-password hint below would mislead when the
  // certificate itself is at fault.
  if (!contents && contents.error().is(Pkcs12Failure::BadCertificate)) return std::unexpected(std::move(contents.error()));
  if (!contents) {
    return fail("Could not open the certificate (wrong password?): " + contents.error().message);
  }
  if (!contents->key_pkcs8) return fail("The certificate file has no private key.");
  std::vector<Certificate> chain;
  for (const auto& der : contents->chain_der) {
    chain.push_back(TV_TRY(decode_certificate_der(der)));  // "Bad certificate: ..."
  }
  auto identity = TV_TRY(check_key_matches_certificate(std::move(*contents->key_pkcs8), std::move(chain)));
  // This refers into identity.chain, so it may be used only until identity is moved into
  // stored_info.
  const Certificate& own = identity.chain.front();
  // A certificate without the key usage extension is accepted. With it, either bit is enough:
  // NonRepudiation alone passes, and only the absence of both is refused.
  if (auto usage = key_usage_flags(own);
      usage && !usage->has(KeyUsageBit::DigitalSignature) && !usage->has(KeyUsageBit::NonRepudiation)) {
    return fail("This certificate isn't allowed to sign (key usage).");
  }
  if (!certificate_valid_at(own, unix_now_seconds())) {
    return fail("This certificate has expired or isn't valid yet.");
  }
  return stored_info(state, std::move(identity));
}

Result<std::string> identity_create(IdentityState& state, const std::string& name,
                                    const std::string& organisation, const std::string& email) {
  // The new identity is complete before the store is touched, so bad input or a failed key test
  // changes nothing.
  return stored_info(state, TV_TRY(identity_create_body(name, organisation, email)));
}

// Unlike import and create, this adds no refusal for an unreadable key.
Result<void> identity_remove(IdentityState& state) { return remove_signing_identity(state); }

CommandRows identity_commands_rows(IdentityState& identity, PathGate& gate, TrustState& trust) {
  return {
      command("identity_info", CommandMode::Task,
              [&identity](Core&) { return written(identity_info_command(identity)); }),
      // The request carries the certificate file's password.
      holding_secrets(command<ImportArgs>("identity_import", CommandMode::Task,
                                          checking_paths(gate, [&identity](Core&, ImportArgs a) {
                                            // The arguments arrive by value so that the password
                                            // can be moved on instead of copied.
                                            return written(identity_import(identity, a.path, std::move(a.password)));
                                          }))),
      command<CreateArgs>("identity_create", CommandMode::Task,
                          [&identity](Core&, const CreateArgs& a) {
                            return written(identity_create(identity, a.name, a.organisation, a.email));
                          }),
      command("identity_remove", CommandMode::Task, [&identity](Core&) { return identity_remove(identity); }),
      // Two trust questions count the device's own certificate as trusted: trust judges, and
      // the identity, which sits above it, hands it that certificate.
      command<CheckArgs>("trust_check", CommandMode::Task, [&trust, &identity](Core&, CheckArgs a) -> Result<JsonText> {
        // The certificate source is built from the identity state for each request instead of
        // being fixed when the rows are made.
        return JsonText{serialize_runnables_trust(TV_TRY(
            runnables_trust_check_said(trust, a.content, std::move(a.signature), own_certificate_source(identity))))};
      }),
      command<SignatureArgs>("signature_status", CommandMode::Task, [&trust, &identity](Core&, const SignatureArgs& a) {
        return JsonText{signature_status(trust, a.signature, own_certificate_source(identity))};
      }),
  };
}

}  // namespace torvane
