// The run gate: nothing from a document or a file starts on this device unless the gate allows
// it. A run command reads its "source" argument as an ExecSource, builds the RunRequest from
// its command text (and, for a script, the language), and asks check_runnable_trust before it
// picks a runner or starts anything; a refusal text goes back unchanged as the command's error:
//
//   struct StreamArgs {
//     std::string cmd;
//     std::optional<std::string> script;  // the language when `cmd` is a script's code
//     ExecSource source;
//     static auto fields() {
//       return std::tuple{arg("cmd", &StreamArgs::cmd), arg("script", &StreamArgs::script),
//                         arg("source", &StreamArgs::source)};
//     }
//   };
//   RunRequest request = TV_TRY(build_run_request(args.cmd, args.script));
//   TV_TRY(check_runnable_trust(trust, request, args.source, own_certificate));
//
// The request is allowed only when it is literally part of the content it came with, and that
// content is covered by a one-time grant for this very request, reviewed on this device (a
// device mark), or, for a document, signed by a trusted signer. Every call extracts the content
// again, so an edit since the review never passes.
//
// Locks: the content is extracted and compared outside every lock; the state's grants are
// locked only to take a grant (so a grant is used at most once even when two runs present it
// together) and its store only to read the mark and copy the certificates, one after the
// other and never both. The signer chain is judged on the copy. The own signing certificate is
// fetched while no lock is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/trust/chain_status.h"
#include "cmd/trust/signed_commands.h"
#include "lib/run/run_outcome.h"
#include "util/error.h"
#include "util/json_record.h"

namespace torvane {

struct TrustState;  // cmd/trust/trust_state.h

// ---- where the code comes from

enum class ExecSourceKind { File, Document };

struct ExecSource {
  ExecSourceKind kind = ExecSourceKind::Document;
  std::string content;                      // the file's or the document's whole current text
  std::optional<SignedCommands> signature;  // documents only
  std::optional<std::string> grant;         // an allow-once token

  friend bool operator==(const ExecSource&, const ExecSource&) = default;
};

// An object tagged by "kind" ("file" {content, grant} or "document" {content, signature,
// grant}); the tag may stand anywhere, other keys are ignored, of a repeated key the last
// counts, "grant" and "signature" may be missing or null. Or an array: the kind, then exactly
// the variant's fields in that order.
json::Read<ExecSource> deserialize_exec_source(const json::Node& node);

namespace json {
template <>
struct Decoder<ExecSource> {
  static Read<ExecSource> read(const Node& node) { return deserialize_exec_source(node); }
};
}  // namespace json

// ---- what is to run

// A command line as given, or NUL "script" NUL language NUL code.
struct RunRequest {
  std::string text;
  friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

struct ScriptRequest {
  std::string_view language;
  std::string_view code;
};
// The language and code of a request in script form: longer than 7 bytes, starting with the
// 8 bytes NUL "script" NUL, with a further NUL. None for a command line.
std::optional<ScriptRequest> script_request(const RunRequest& request);

// The script form when a language is given (an empty one too), the command form otherwise.
// Error: kNulRefusal when the command or the language holds a NUL.
Result<RunRequest> build_run_request(std::string_view command,
                                     const std::optional<std::string>& language);

// ---- the gate

enum class RunAllowance {
  Once,     // a one-time grant, now used up
  Trusted,  // a device mark or a trusted signature
};

// The clocks the gate reads; tests pass their own.
struct GateClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::uint64_t()> unix_seconds;  // empty: the system clock
};

// Allowed, or the refusal text for the user. A grant token in the source is consumed whenever
// the request is part of the content, whether it then matches or not; a request refused before
// that leaves the grant in place. A file source passes only for the script form and never
// counts as signed; a document's signer may be the device's own certificate. The grants, marks
// and trusted certificates are the application's `trust`.
Result<RunAllowance> check_runnable_trust(TrustState& trust, const RunRequest& request,
                                          const ExecSource& source,
                                          const OwnCertificate& own_certificate,
                                          const GateClock& clock = {});

// The document's runnables digest when the request is one of its commands (compared with the
// document's command after hidden characters are removed from it) or one of its scripts with
// this exact language; else the refusal text.
Result<std::string> check_document_command(const RunRequest& request, std::string_view markdown);

// The file digest when the request is a script whose code is whole consecutive lines of the
// file (CR LF in the file taken as LF; the code compared as given); else the refusal text.
Result<std::string> check_file_code(const RunRequest& request, std::string_view file_text);

// ---- one-time grants

inline constexpr std::size_t kMaxAllowOnceGrants = 32;
inline constexpr std::chrono::seconds kAllowOnceLifetime{120};

struct AllowOnceGrant {
  std::string digest;  // runnables digest (document) or file digest (file) at granting time
  RunRequest request;
  std::chrono::steady_clock::time_point expires;
};

struct AllowOnceGrants {
  std::mutex mutex;
  std::unordered_map<std::string, AllowOnceGrant> grants;  // by token
};

// Under grants.mutex. Sweeps the expired grants, makes room below 32 by dropping the ones that
// expire first, and stores a new grant under a fresh token of 32 lowercase hex digits (16
// random bytes), which it returns.
std::string add_allow_once_grant(AllowOnceGrants& grants, std::string_view digest,
                                 const RunRequest& request,
                                 std::chrono::steady_clock::time_point now);

// Under grants.mutex. Removes the token's grant in any case; true when there was one, `now` is
// before its expiry and its digest and request equal these exactly.
bool take_allow_once_grant(AllowOnceGrants& grants, std::string_view token,
                           std::string_view digest, const RunRequest& request,
                           std::chrono::steady_clock::time_point now);

}  // namespace torvane
