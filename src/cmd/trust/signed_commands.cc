/*
 * Builds, reads and checks the signature block that ties a document's runnables digest and its
 * document hash to a signer. Signing and checking both get the digest from `extract_runnables` and
 * the signed bytes from `commands_signature_payload`, so a change to either breaks blocks already
 * written. The document hash covers compact JSON of the document's parts, which two overloads
 * build from different list types and must spell identically. A check goes from parsing through
 * the hash comparison to the signature, and each stage has its own problem text.
 */
#include "cmd/trust/signed_commands.h"

#include <utility>

#include "cmd/trust/runnables.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/json_append.h"

namespace torvane {

namespace {

// Both tags are part of what gets hashed or signed: changing the first alters every document hash,
// changing the second every payload, and blocks signed before then no longer verify.
constexpr std::string_view kDocumentTag = "torvane-xmd-document-v1";
constexpr std::string_view kPayloadTag = "torvane-commands-sig-v3";

const json::RecordFields<SignedCommands>& signed_commands_fields() {
  // The order of the entries is the order of the array form, so moving one changes which element
  // fills which member. The object form goes by name.
  static const json::RecordFields<SignedCommands> record_fields{
      .name = "SignedCommands",
      .fields = {json::field("v", &SignedCommands::v, json::Presence::Required),
                 json::field("digest", &SignedCommands::digest, json::Presence::Required),
                 json::field("document", &SignedCommands::document, json::Presence::Required),
                 json::field("chain", &SignedCommands::chain, json::Presence::Required),
                 json::field("signature", &SignedCommands::signature, json::Presence::Required)},
      .array_form = json::ArrayForm::Accepted,
  };
  return record_fields;
}

// A certificate without key usage flags may sign; one that has them needs at least one of the two
// bits.
bool may_sign(const Certificate& certificate) {
  auto usage = key_usage_flags(certificate);
  return !usage || usage->has(KeyUsageBit::DigitalSignature) ||
         usage->has(KeyUsageBit::NonRepudiation);
}

}  // namespace

json::Read<SignedCommands> deserialize_signed_commands(const json::Node& node) {
  if (node.kind == json::Kind::Object) {
    // A block always arrives inside JSON that was already taken as a value, where a member named
    // twice keeps its last value; a tree straight from text still holds both, so keep the last.
    return json::read_record(json::last_of_each_key(node), signed_commands_fields());
  }
  return json::read_record(node, signed_commands_fields());
}

json::Read<SignedCommands> deserialize_signed_commands(const json::Value& value) {
  return json::read_record(json::node_from_value(value), signed_commands_fields());
}

json::Value signed_commands_json(const SignedCommands& block) {
  return json::Value(json::write_record(block, signed_commands_fields()));  // keys sorted
}

std::string json_value_array(std::span<const json::Value> values) {
  std::string out = "[";
  for (const json::Value& value : values) {
    // The bracket alone has size 1, so the comma is left out only before the first value; an empty
    // list gives "[]".
    if (out.size() > 1) out += ',';
    json::Appender<json::Value>::append(out, value);
  }
  out += ']';
  return out;
}

std::string json_string_object(const std::map<std::string, std::string>& members) {
  std::string out;
  json::Appender<std::map<std::string, std::string>>::append(out, members);  // ascending byte order of the keys
  return out;
}

DocumentJson document_json(std::span<const json::Value> threads, std::span<const json::Value> highlights,
                           const std::map<std::string, std::string>& images,
                           std::span<const json::Value> history) {
  return DocumentJson{json_value_array(threads), json_value_array(highlights), json_string_object(images),
                      json_value_array(history)};
}

DocumentJson document_json(const json::ValueList& threads, const json::ValueList& highlights,
                           const std::map<std::string, std::string>& images, const json::ValueList& history) {
  // Must write byte for byte what `json_value_array` writes, or one document would hash
  // differently depending on how its lists are held.
  const auto text = [](const json::ValueList& list) {
    std::string out;
    json::append_value_compact(out, list.array);
    return out;
  };
  return DocumentJson{text(threads), text(highlights), json_string_object(images), text(history)};
}

std::string document_hash(std::string_view title, std::string_view content, const DocumentJson& parts) {
  Sha256 hash;
  hash.update_length_prefixed(kDocumentTag);
  // The length prefixes keep the borders between parts in the hash: title "ab" with content "c"
  // differs from title "a" with content "bc".
  hash.update_length_prefixed(title);
  hash.update_length_prefixed(content);
  hash.update_length_prefixed(parts.threads);
  hash.update_length_prefixed(parts.highlights);
  hash.update_length_prefixed(parts.images);
  hash.update_length_prefixed(parts.history);
  return hex_encode(hash.finish());
}

std::string document_hash(std::string_view title, std::string_view content,
                          std::span<const json::Value> threads,
                          std::span<const json::Value> highlights,
                          const std::map<std::string, std::string>& images,
                          std::span<const json::Value> history) {
  return document_hash(title, content, document_json(threads, highlights, images, history));
}

std::string commands_signature_payload(std::string_view digest, std::string_view document) {
  std::string out;
  // The 8 is the two u32 lengths. With two 64-digit hashes the payload is 23 + 1 + 8 + 64 + 64 =
  // 160 bytes.
  out.reserve(kPayloadTag.size() + 1 + 8 + digest.size() + document.size());
  out.append(kPayloadTag);
  out.push_back('\0');
  append_u32_be(out, static_cast<std::uint32_t>(digest.size()));
  out.append(digest);
  append_u32_be(out, static_cast<std::uint32_t>(document.size()));
  out.append(document);
  return out;
}

std::optional<Certificate> verify_commands_signature(
    const SignedCommands& block, std::string_view digest,
    std::optional<std::string_view> document_hash) {
  // `front()` below needs a non-empty chain. Later entries are not looked at here, so a returned
  // certificate says who signed, not whether its issuers are accepted.
  if (block.chain.empty()) return std::nullopt;
  auto signer = decode_certificate(block.chain.front());
  if (!signer) return std::nullopt;
  auto signature = base64_decode(block.signature);
  if (!signature) return std::nullopt;
  if (block.digest != digest) return std::nullopt;
  // Without a hash from the caller this comparison is skipped, but the block's own `document`
  // still goes into the payload and so is covered by the signature.
  if (document_hash && block.document != *document_hash) return std::nullopt;
  if (!may_sign(*signer)) return std::nullopt;
  if (!verify_with_certificate(*signer, commands_signature_payload(block.digest, block.document),
                               *signature)) {
    return std::nullopt;
  }
  return std::move(*signer);
}

DocumentSignatureCheck check_document_signature(std::optional<json::Value> trust,
                                                std::string_view content,
                                                std::string_view document_hash) {
  return check_document_signature(std::move(trust), content, [&] { return std::string(document_hash); });
}

DocumentSignatureCheck check_document_signature(std::optional<json::Value> trust,
                                                std::string_view content,
                                                const std::function<std::string()>& make_hash) {
  if (!trust || trust->is_null()) return {};
  auto block = deserialize_signed_commands(*trust);
  if (!block) return {std::nullopt, std::string(kSignatureFormatProblem)};
  // Made only once the block has parsed, so an absent or unreadable block never costs a hash.
  const std::string document_hash = make_hash();
  // Compared before the Markdown is parsed, so an edited document gets the "changed" text; a
  // digest mismatch under an equal hash ends up as "invalid" below.
  if (block->document != document_hash) {
    return {std::nullopt, std::string(kSignatureChangedProblem)};
  }
  Runnables runnables = extract_runnables(content);
  if (!verify_commands_signature(*block, runnables.digest, document_hash)) {
    return {std::nullopt, std::string(kSignatureInvalidProblem)};
  }
  // Hands back the value as it came in, not one rebuilt from `block`, so members the record
  // ignores are kept.
  return {std::move(trust), std::nullopt};
}

Result<json::Value> make_signed_commands(const CommandsSigner& signer, std::string_view content,
                                         std::string_view document_hash) {
  auto chain = TV_TRY(signer.chain_der());
  SignedCommands block;
  block.v = kSignedCommandsVersion;
  block.digest = extract_runnables(content).digest;
  block.document = std::string(document_hash);
  // Keeps the signer's order, its own certificate first, because `verify_commands_signature` takes
  // the key from the first entry.
  for (const std::string& der : chain) block.chain.push_back(base64_encode(der));
  // Digest and document must be set by now, since the payload is made from them. A signer error
  // returns here and no block is produced.
  auto signature = TV_TRY(signer.sign(commands_signature_payload(block.digest, block.document)));
  block.signature = base64_encode(signature);
  return signed_commands_json(block);
}

}  // namespace torvane
