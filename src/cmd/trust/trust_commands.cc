/*
 * Builds the table that ties command names to the trust functions. A row with arguments names a
 * struct whose fields() pairs JSON keys with the members they fill; its lambda passes those
 * members to one function together with the shared TrustState. The lambdas hold that state by
 * reference and run after this call has returned, so the TrustState must outlive the rows. They
 * take no lock themselves and leave that to the functions they call.
 */
#include "cmd/trust/trust_commands.h"

#include <optional>
#include <string>

#include "cmd/trust/review.h"
#include "cmd/trust/trust_record.h"
#include "cmd/trust/trust_status.h"
#include "cmd/trust/trusted_certs.h"
#include "lib/access/path_arg.h"

namespace torvane {

namespace {

struct CheckFileArgs {
  std::string content;
  std::string language;
  static auto fields() {
    return std::tuple{arg("content", &CheckFileArgs::content),
                      arg("language", &CheckFileArgs::language)};
  }
};

struct RecordArgs {
  std::string content;
  // When absent, trust_record_body skips its comparison and records the content as it was sent.
  std::optional<std::string> expected_digest;
  static auto fields() {
    return std::tuple{arg("content", &RecordArgs::content),
                      arg("expectedDigest", &RecordArgs::expected_digest)};
  }
};

struct RecordFileArgs {
  std::string content;
  // Not optional, unlike in RecordArgs: trust_record_file compares it every time, so a file is
  // recorded only under the digest that was reviewed.
  std::string expected_digest;
  static auto fields() {
    return std::tuple{arg("content", &RecordFileArgs::content),
                      arg("expectedDigest", &RecordFileArgs::expected_digest)};
  }
};

// `Script` decides whether the script may be left out: std::optional<std::string> for
// trust_allow_once, std::string for trust_allow_once_file. The keys are the same for both.
template <class Script>
struct AllowOnceArgs {
  std::string content;
  std::string expected_digest;
  std::string cmd;
  Script script;  // optional for documents, required for files
  static auto fields() {
    return std::tuple{arg("content", &AllowOnceArgs::content),
                      arg("expectedDigest", &AllowOnceArgs::expected_digest),
                      arg("cmd", &AllowOnceArgs::cmd), arg("script", &AllowOnceArgs::script)};
  }
};

struct KeyIdArgs {
  std::string key_id;
  static auto fields() { return std::tuple{arg("keyId", &KeyIdArgs::key_id)}; }
};

struct CertArgs {
  std::string cert;
  static auto fields() { return std::tuple{arg("cert", &CertArgs::cert)}; }
};

constexpr CommandMode kTask = CommandMode::Task;

}  // namespace

// `gate` serves one row alone, trust_import_cert, whose argument is a path; the other rows get
// their content, certificate or key id as text.
CommandRows trust_commands_rows(PathGate& gate, TrustState& trust) {
  return {
      command<CheckFileArgs>("trust_check_file", kTask, [&trust](Core&, const CheckFileArgs& a) {
        return JsonText{serialize_runnables_trust(trust_check_file(trust, a.content, a.language))};
      }),
      command<RecordArgs>("trust_record", kTask, [&trust](Core&, const RecordArgs& a) {
        return trust_record_body(trust, a.content, a.expected_digest);
      }),
      command<RecordFileArgs>("trust_record_file", kTask, [&trust](Core&, const RecordFileArgs& a) {
        return trust_record_file(trust, a.content, a.expected_digest);
      }),
      command<AllowOnceArgs<std::optional<std::string>>>(
          "trust_allow_once", kTask, [&trust](Core&, const AllowOnceArgs<std::optional<std::string>>& a) {
            return trust_allow_once(trust, a.content, a.expected_digest, a.cmd, a.script);
          }),
      command<AllowOnceArgs<std::string>>(
          "trust_allow_once_file", kTask, [&trust](Core&, const AllowOnceArgs<std::string>& a) {
            return trust_allow_once_file(trust, a.content, a.expected_digest, a.cmd, a.script);
          }),
      command("trust_overview", kTask, [&trust](Core&) { return JsonText{trust_overview(trust)}; }),
      command("trust_clear_documents", kTask, [&trust](Core&) { return trust_clear_documents(trust); }),
      command<KeyIdArgs>("trust_remove_cert", kTask,
                         [&trust](Core&, const KeyIdArgs& a) { return trust_remove_cert(trust, a.key_id); }),
      command<ReadPathArgs>("trust_import_cert", kTask, checking_paths(gate, [&trust](Core&, const ReadPathArgs& a) {
                              // Keep this handler inside checking_paths: it does no gate check of
                              // its own and dereferences a.path without testing it.
                              return trust_import_cert(trust, *a.path);
                            })),
      command<CertArgs>("trust_add_cert", kTask,
                        [&trust](Core&, const CertArgs& a) { return trust_add_cert(trust, a.cert); }),
  };
}

}  // namespace torvane
