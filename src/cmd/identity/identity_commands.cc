#include "cmd/identity/identity_commands.h"
#include "core/data_files.h"

#include "cmd/folder/path_grants.h"
#include "core/core.h"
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

namespace torvane {

namespace {

// An identity whose key the store could not hand over just now is not replaced unasked.
Result<void> refuse_to_hide_unreadable_identity() {
  if (signing_key_unreadable()) return fail(std::string(KEY_UNREADABLE_TEXT));
  return {};
}

Result<std::string> stored_info(SigningIdentity identity) {
  TV_TRY_VOID(refuse_to_hide_unreadable_identity());
  auto stored = store_signing_identity(std::move(identity));
  if (!stored) return std::unexpected(stored.error());
  return serialize_identity_info(identity_info_value(**stored));
}

Result<Reply> as_reply(Result<std::string> json_text) {
  if (!json_text) return std::unexpected(json_text.error());
  return Reply::json_text(std::move(*json_text));
}

}  // namespace

bool certificate_valid_at(const Certificate& certificate, std::uint64_t now) {
  return certificate.not_before() <= now && now <= certificate.not_after();
}

Result<std::string> identity_info_command() {
  auto identity = load_signing_identity();
  if (!identity) return std::string("null");
  return serialize_identity_info(identity_info_value(*identity));
}

Result<std::string> identity_import(Shell& shell, const std::string& path, std::string password) {
  auto allowed = ensure_path_access(shell, path, AccessKind::Read);
  if (!allowed) return std::unexpected(allowed.error());
  auto bytes = read_file_bytes(*allowed);
  if (!bytes) return fail(fmt::format("{}: {}", path, bytes.error().message));
  auto contents = read_pkcs12(*bytes, std::move(password));
  if (!contents && contents.error().kind == Pkcs12Error::Kind::BadCertificate) {
    return std::unexpected(contents.error().error);
  }
  if (!contents) {
    return fail("Could not open the certificate (wrong password?): " + contents.error().error.message);
  }
  if (!contents->key_pkcs8) return fail("The certificate file has no private key.");
  std::vector<Certificate> chain;
  for (const auto& der : contents->chain_der) {
    auto certificate = decode_certificate_der(der);
    if (!certificate) return std::unexpected(certificate.error());  // "Bad certificate: ..."
    chain.push_back(std::move(*certificate));
  }
  auto identity = check_key_matches_certificate(std::move(*contents->key_pkcs8), std::move(chain));
  if (!identity) return std::unexpected(identity.error());
  const Certificate& own = identity->chain.front();
  if (auto usage = key_usage_flags(own);
      usage && !usage->has(KeyUsageBit::DigitalSignature) && !usage->has(KeyUsageBit::NonRepudiation)) {
    return fail("This certificate isn't allowed to sign (key usage).");
  }
  if (!certificate_valid_at(own, unix_now_seconds())) {
    return fail("This certificate has expired or isn't valid yet.");
  }
  return stored_info(std::move(*identity));
}

Result<std::string> identity_create(const std::string& name, const std::string& organisation,
                                    const std::string& email) {
  auto identity = identity_create_body(name, organisation, email);
  if (!identity) return std::unexpected(identity.error());
  return stored_info(std::move(*identity));
}

Result<void> identity_remove() { return remove_signing_identity(); }

CommandRows identity_commands_rows() {
  CommandRows rows;
  rows.push_back(CommandRow{"identity_info", CommandMode::Task, [](Core&, Args&) { return as_reply(identity_info_command()); }});
  rows.push_back(CommandRow{"identity_import", CommandMode::Task, [](Core& core, Args& args) -> Result<Reply> {
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto password = args.get<std::string>("password");
    if (!password) return std::unexpected(password.error());
    return as_reply(identity_import(core.shell, *path, std::move(*password)));
  }});
  rows.push_back(CommandRow{"identity_create", CommandMode::Task, [](Core&, Args& args) -> Result<Reply> {
    auto name = args.get<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto organisation = args.get<std::string>("organisation");
    if (!organisation) return std::unexpected(organisation.error());
    auto email = args.get<std::string>("email");
    if (!email) return std::unexpected(email.error());
    return as_reply(identity_create(*name, *organisation, *email));
  }});
  rows.push_back(CommandRow{"identity_remove", CommandMode::Task, [](Core&, Args&) -> Result<Reply> {
    TV_TRY_VOID(identity_remove());
    return Reply::null();
  }});
  return rows;
}

}  // namespace torvane
