/*
 * Decides whether a run request may start. The request must first be found in the content it came
 * with; that check yields the digest by which a one-time grant, then the device mark and, for a
 * document, its signature are judged, so it has to come first. Requests are built beforehand by a
 * function that refuses NUL bytes, which is why the script form can later be split at its NULs
 * without ambiguity. The two functions that add and take grants don't lock; their callers hold the
 * grants' mutex.
 */
#include "cmd/trust/run_gate.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "cmd/trust/chain_status.h"
#include "cmd/trust/runnables.h"
#include "cmd/trust/trust_state.h"
#include "cmd/trust/trust_status.h"
#include "cmd/trust/trust_store.h"
#include "platform/random/random.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace torvane {

namespace {

// The length is spelled out because the literal starts with a NUL: built from the pointer alone,
// the view would be empty and every text would seem to start with it.
constexpr std::string_view kScriptPrefix{"\0script\0", 8};
constexpr std::size_t kAllowOnceTokenBytes = 16;

// ---- reading ExecSource

struct FileFields {
  std::string content;
  std::optional<std::string> grant;
};
struct DocumentFields {
  std::string content;
  std::optional<SignedCommands> signature;
  std::optional<std::string> grant;
};

// Built once, on the first call. The array form needs both elements, so a file without a grant is
// written there with a null in second place.
const json::RecordFields<FileFields>& file_record() {
  static const json::RecordFields<FileFields> record{
      .name = "ExecSource::File",
      .fields = {json::field("content", &FileFields::content, json::Presence::Required),
                 json::field("grant", &FileFields::grant)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 2,
      .surplus = json::Surplus::InvalidLength,
  };
  return record;
}

const json::RecordFields<DocumentFields>& document_record() {
  static const json::RecordFields<DocumentFields> record{
      .name = "ExecSource::Document",
      .fields = {json::field("content", &DocumentFields::content, json::Presence::Required),
                 json::field("signature", &DocumentFields::signature),
                 json::field("grant", &DocumentFields::grant)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 3,
      .surplus = json::Surplus::InvalidLength,
  };
  return record;
}

// The match is exact and case-sensitive: "File" is an unknown variant.
json::Read<ExecSourceKind> read_kind(const json::Node& node) {
  if (node.kind != json::Kind::String) return std::unexpected(json::invalid_type(node, "variant identifier"));
  if (node.string == "file") return ExecSourceKind::File;
  if (node.string == "document") return ExecSourceKind::Document;
  return std::unexpected(json::error_after(
      node, "unknown variant `" + std::string(node.string) + "`, expected `file` or `document`"));
}

// `fields` holds the variant's fields only: an object (where "kind" is one more key to skip)
// or the array after its first element.
json::Read<ExecSource> read_variant(ExecSourceKind kind, const json::Node& fields) {
  if (kind == ExecSourceKind::File) {
    auto file = TV_TRY(json::read_record(fields, file_record()));
    // The fields are filled by position; the nullopt is the signature, so a decoded file source
    // never carries one.
    return ExecSource{kind, std::move(file.content), std::nullopt, std::move(file.grant)};
  }
  auto document = TV_TRY(json::read_record(fields, document_record()));
  return ExecSource{kind, std::move(document.content), std::move(document.signature),
                    std::move(document.grant)};
}

// ---- the content checks

std::vector<std::string_view> split_lines_keeping_empty(std::string_view text) {
  // Never returns an empty list: "" gives one empty piece, and "a\n\nb\n" gives "a", "", "b", "".
  // The pieces point into `text`, which must outlive them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::uint64_t unix_seconds_of(const GateClock& clock) {
  // Calling an empty std::function throws, so it is tested first; unlike `monotonic`, this clock
  // has no default.
  return clock.unix_seconds ? clock.unix_seconds() : unix_now_seconds();
}

// Under the grants' lock, which guards the map and nothing else, so a grant is used at most
// once however many runs present it together.
bool grant_allows(AllowOnceGrants& grants, const ExecSource& source, std::string_view digest,
                  const RunRequest& request, const GateClock& clock) {
  if (!source.grant) return false;
  std::lock_guard grants_lock(grants.mutex);
  return take_allow_once_grant(grants, *source.grant, digest, request, clock.monotonic());
}

// The content is checked on the caller's own copy, and the trust store only read under its
// lock: neither a large document nor a long signer chain holds up other runs or readers.
Result<RunAllowance> check_document_run(TrustState& trust, const RunRequest& request,
                                        const ExecSource& source,
                                        const OwnCertificate& own_certificate,
                                        const GateClock& clock) {
  // A request that isn't in the document returns here, before the grant is touched, so a mistaken
  // run doesn't use it up.
  const std::string digest = TV_TRY(check_document_command(request, source.content));
  if (grant_allows(trust.allow_once, source, digest, request, clock)) return RunAllowance::Once;
  std::optional<TrustedCert> own;
  // Asked for only when there is a signature to judge and no grant has already settled the run;
  // otherwise `own` stays empty.
  if (source.signature) own = ask_own_certificate(own_certificate);
  const TrustStoreFacts facts = trust_store_facts(trust, digest, source.signature.has_value(), own);
  const DocumentTrustStatus status = document_trust_status(
      digest, source.signature, facts.reviewed_here, facts.certs, unix_seconds_of(clock));
  // Any other state ends in the same refusal, whatever the reason in the status.
  if (status.state == TrustVerdict::Trusted) return RunAllowance::Trusted;
  return fail(
      "Not run: this document's commands haven't been reviewed on this device. Run it again to "
      "review them.");
}

Result<RunAllowance> check_file_run(TrustState& trust, const RunRequest& request,
                                    const ExecSource& source, const GateClock& clock) {
  const std::string digest = TV_TRY(check_file_code(request, source.content));
  if (grant_allows(trust.allow_once, source, digest, request, clock)) return RunAllowance::Once;
  // The arguments say "no signature, no own certificate": a file passes on its device mark alone,
  // even if a caller filled in `source.signature`.
  if (trust_store_facts(trust, digest, false, std::nullopt).reviewed_here) return RunAllowance::Trusted;
  return fail("Not run: this file hasn't been reviewed on this device. Run it again to review it.");
}

}  // namespace

json::Read<ExecSource> deserialize_exec_source(const json::Node& node) {
  if (node.kind == json::Kind::Array) {
    if (node.items.empty()) return std::unexpected(json::error_after(node, "missing field `kind`"));
    const ExecSourceKind kind = TV_TRY(read_kind(node.items.front()));
    // The kind is dropped from a copy, so the record reader sees only the variant's fields:
    // ["file", "ls", null] becomes ["ls", null], the two elements a file needs.
    json::Node fields = node;
    fields.items.remove_prefix(1);
    return read_variant(kind, fields);
  }
  if (node.kind != json::Kind::Object) {
    return std::unexpected(json::invalid_type(node, "internally tagged enum ExecSource"));
  }
  // The source arrives inside arguments already taken as a value: of a repeated key the last
  // counts.
  const json::Node object = json::as_parsed_value(node);
  // Repeated keys are already settled here: {"kind":"file","kind":"document"} is read as a
  // document.
  auto tag = std::find_if(object.members.begin(), object.members.end(),
                          [](const json::Member& member) { return member.key == "kind"; });
  if (tag == object.members.end()) {
    return std::unexpected(json::error_after(node, "missing field `kind`"));
  }
  const ExecSourceKind kind = TV_TRY(read_kind(tag->value));
  return read_variant(kind, object);
}

// Both views point into `request.text`, so the request must outlive the result. For NUL "script"
// NUL "py" NUL "x=1" the search starts at offset 8 and finds the NUL at 10, giving "py" and "x=1".
// An empty language is found too, with its NUL at 8.
std::optional<ScriptRequest> script_request(const RunRequest& request) {
  const std::string_view text = request.text;
  if (text.size() <= 7 || !text.starts_with(kScriptPrefix)) return std::nullopt;
  const std::size_t end = text.find('\0', kScriptPrefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  return ScriptRequest{text.substr(kScriptPrefix.size(), end - kScriptPrefix.size()),
                       text.substr(end + 1)};
}

Result<RunRequest> build_run_request(std::string_view command,
                                     const std::optional<std::string>& language) {
  // A NUL in the command could make a plain command line read as a script, and one in the language
  // would move the point where the code begins.
  if (holds_nul(command) || (language && holds_nul(*language))) {
    return fail(std::string(kNulRefusal));
  }
  if (!language) return RunRequest{std::string(command)};
  std::string text;
  // The exact final size, so appending doesn't reallocate: "py" with "x=1" takes 8 + 2 + 1 + 3 =
  // 14 bytes.
  text.reserve(kScriptPrefix.size() + language->size() + 1 + command.size());
  text.append(kScriptPrefix).append(*language).append(1, '\0').append(command);
  return RunRequest{std::move(text)};
}

Result<std::string> check_document_command(const RunRequest& request, std::string_view markdown) {
  const std::optional<ScriptRequest> script = script_request(request);
  const std::string_view asked = script ? script->code : std::string_view(request.text);
  if (trim(asked).empty()) return fail(script ? "Empty script." : "Empty command.");
  // With hidden characters refused in the request, the comparisons below strip only the document's
  // side. A document line that holds some can therefore still be run, but only in its stripped
  // form.
  if (contains_hidden_chars(asked)) return fail("Not run: the command contains hidden characters.");

  Runnables runnables = extract_runnables(markdown);
  if (script) {
    const bool found = std::any_of(
        runnables.scripts.begin(), runnables.scripts.end(), [&](const RunnableScript& known) {
          // The language must match as well, so the same code under another language isn't
          // accepted.
          return known.language == script->language && strip_hidden_chars(known.code) == script->code;
        });
    if (!found) {
      return fail("Not run: this isn't one of the document's scripts (a code block set to Script).");
    }
  } else {
    const bool found =
        std::any_of(runnables.commands.begin(), runnables.commands.end(),
                    [&](const std::string& known) { return strip_hidden_chars(known) == asked; });
    if (!found) {
      return fail(
          "Not run: this line isn't one of the document's commands (a line of a code block set "
          "to Inline).");
    }
  }
  return std::move(runnables.digest);
}

Result<std::string> check_file_code(const RunRequest& request, std::string_view file_text) {
  const std::optional<ScriptRequest> script = script_request(request);
  if (!script) return fail("Not run: code from a file runs as a script.");
  if (trim(script->code).empty()) return fail("Nothing to run.");
  // Only the file is converted. Code that still has CR LF keeps a "\r" at the end of its lines and
  // won't match.
  const std::string file = crlf_to_lf(file_text);
  // The whole file is tested, not just the lines to run, because the digest returned below, and
  // any mark or grant for it, covers the whole file.
  if (contains_hidden_chars(script->code) || contains_hidden_chars(file)) {
    return fail("Not run: the file contains hidden characters that change how code displays.");
  }
  const std::vector<std::string_view> file_lines = split_lines_keeping_empty(file);
  const std::vector<std::string_view> code_lines = split_lines_keeping_empty(script->code);
  // Linear in the file on ordinary text, however many lines the code has.
  const std::boyer_moore_horspool_searcher searcher(code_lines.begin(), code_lines.end());
  // Whole lines are compared: in "ab\nc" the code "b" isn't found, but "c" is. Code ending in a
  // newline has a last empty piece, so "ab\n" isn't found there either, as "c" follows instead of
  // an empty line.
  if (std::search(file_lines.begin(), file_lines.end(), searcher) == file_lines.end()) {
    return fail("Not run: this isn't whole lines of the file as it is now.");
  }
  return file_runnable_digest(file);
}

Result<RunAllowance> check_runnable_trust(TrustState& trust, const RunRequest& request,
                                          const ExecSource& source,
                                          const OwnCertificate& own_certificate,
                                          const GateClock& clock) {
  // Both paths return the digest check's refusal before anything else; the own certificate is
  // passed on for documents only.
  return source.kind == ExecSourceKind::File
             ? check_file_run(trust, request, source, clock)
             : check_document_run(trust, request, source, own_certificate, clock);
}

std::string add_allow_once_grant(AllowOnceGrants& grants, std::string_view digest,
                                 const RunRequest& request,
                                 std::chrono::steady_clock::time_point now) {
  auto& map = grants.grants;
  // Expired grants go first, so they don't push out live ones. `<=` mirrors the `now < expires`
  // test when a grant is taken: at exactly 120 seconds it is dead in both places.
  std::erase_if(map, [&](const auto& entry) { return entry.second.expires <= now; });
  // Leaves at most 31 entries, so the insert below brings the map to 32 at most. All grants have
  // the same lifetime, so the one expiring first is the oldest.
  while (map.size() >= kMaxAllowOnceGrants) {
    map.erase(std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  std::string token = hex_encode(random_bytes(kAllowOnceTokenBytes));
  map.insert_or_assign(token, AllowOnceGrant{std::string(digest), request, now + kAllowOnceLifetime});
  return token;
}

bool take_allow_once_grant(AllowOnceGrants& grants, std::string_view token,
                           std::string_view digest, const RunRequest& request,
                           std::chrono::steady_clock::time_point now) {
  auto found = grants.grants.find(std::string(token));
  if (found == grants.grants.end()) return false;
  // Moved out before the erase, which destroys the entry. Erasing comes before the comparison, so
  // a token presented with the wrong digest or request is spent and can't be tried again.
  const AllowOnceGrant grant = std::move(found->second);
  grants.grants.erase(found);
  return now < grant.expires && grant.digest == digest && grant.request == request;
}

}  // namespace torvane
