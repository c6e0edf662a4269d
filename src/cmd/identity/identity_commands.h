// The commands of the trust and signing settings that show, import, create and remove the
// signing identity.
#pragma once

#include <cstdint>
#include <string>

#include "core/command_row.h"
#include "lib/access/path_arg.h"
#include "lib/x509/certificate.h"

namespace torvane {

class Shell;
struct IdentityState;
struct TrustState;

// identity_info, identity_import, identity_create, identity_remove, and the trust questions
// that count the own certificate as trusted: trust_check, signature_status, judged on `trust`.
CommandRows identity_commands_rows(IdentityState& identity, PathGate& gate, TrustState& trust);

// The bodies, for callers and tests that do not go through the dispatcher. Each reply is the
// JSON text of an IdentityInfo, or "null".
Result<std::string> identity_info_command(IdentityState& identity);
// The row's gate passed the path for reading (it may have asked the user through the shell).
Result<std::string> identity_import(IdentityState& identity, const ReadPathArg& path, std::string password);
Result<std::string> identity_create(IdentityState& identity, const std::string& name,
                                    const std::string& organisation, const std::string& email);
Result<void> identity_remove(IdentityState& identity);

// The validity check of an import, with `now` in whole seconds (both ends are valid).
bool certificate_valid_at(const Certificate& certificate, std::uint64_t now);

}  // namespace torvane
