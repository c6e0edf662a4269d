// The signature block of a document's runnable content and the document hash. A block binds
// the runnables digest of the content and the document hash with a signature by the signer's
// identity and carries the signer's certificate chain; whether the signer is trusted is
// decided by chain_status.h. Everything here is pure except the signer's own work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/x509/certificate.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

struct SignedCommands {
  std::uint8_t v = 0;              // format version; never compared
  std::string digest;              // runnables digest at signing time
  std::string document;            // document hash at signing time
  std::vector<std::string> chain;  // certificates in text form, the signer's own first
  std::string signature;           // standard Base64 of the signature over the payload
  friend bool operator==(const SignedCommands&, const SignedCommands&) = default;
};

// The version written into new blocks.
inline constexpr std::uint8_t kSignedCommandsVersion = 4;

inline constexpr std::string_view kSignatureFormatProblem =
    "This document's signature is in a format Torvane doesn't know, so it doesn't count.";
inline constexpr std::string_view kSignatureChangedProblem =
    "This document was changed after it was signed, so its signature doesn't count.";
inline constexpr std::string_view kSignatureInvalidProblem =
    "This document's signature is invalid, so it doesn't count.";

// An object with the five members "v", "digest", "document", "chain" and "signature" in any
// order (others ignored; of a member named twice the last counts), or an array of exactly these
// five in that order. "v" must be an integer from 0 to 255.
json::Read<SignedCommands> deserialize_signed_commands(const json::Node& node);
json::Read<SignedCommands> deserialize_signed_commands(const json::Value& value);

// The JSON object of a block: "chain", "digest", "document", "signature", "v".
json::Value signed_commands_json(const SignedCommands& block);

// The canonical compact JSON of a list: its values written by the compact writer.
std::string json_value_array(std::span<const json::Value> values);
// The same of a map of strings: an object, keys ascending.
std::string json_string_object(const std::map<std::string, std::string>& members);

// The parts of a document besides its title and content in that JSON, written once for both
// the hash and the text that carries them.
struct DocumentJson {
  std::string threads;
  std::string highlights;
  std::string images;
  std::string history;  // "[]" for none
};
DocumentJson document_json(std::span<const json::Value> threads, std::span<const json::Value> highlights,
                           const std::map<std::string, std::string>& images,
                           std::span<const json::Value> history);
// The same of lists kept as trees: the same texts.
DocumentJson document_json(const json::ValueList& threads, const json::ValueList& highlights,
                           const std::map<std::string, std::string>& images, const json::ValueList& history);

// SHA-256 over "torvane-xmd-document-v1", the title, the content and the canonical compact JSON
// of the threads, the highlights, the images (an object, keys ascending) and the history, each
// part after its length as a big-endian u64. A document without history passes an empty list.
std::string document_hash(std::string_view title, std::string_view content, const DocumentJson& parts);
std::string document_hash(std::string_view title, std::string_view content,
                          std::span<const json::Value> threads,
                          std::span<const json::Value> highlights,
                          const std::map<std::string, std::string>& images,
                          std::span<const json::Value> history);

// "torvane-commands-sig-v3", one 0x00 byte, then digest and document, each after its length as
// a big-endian u32: the bytes a block's signature covers.
std::string commands_signature_payload(std::string_view digest, std::string_view document);

// The signer's certificate (the first chain entry) when the block is valid for the runnables
// digest and, when one is given, the document hash: its digest and document equal them byte for
// byte, the certificate may sign (key usage) and the signature verifies over the block's own
// digest and document. Every refusal is none.
std::optional<Certificate> verify_commands_signature(const SignedCommands& block,
                                                     std::string_view digest,
                                                     std::optional<std::string_view> document_hash);

struct DocumentSignatureCheck {
  std::optional<json::Value> trust;    // the block to keep, unchanged, or none
  std::optional<std::string> problem;  // why a block given was dropped
};

// The check the document reader and writer run on the "trust" value of a document; a null
// value counts as none.
DocumentSignatureCheck check_document_signature(std::optional<json::Value> trust,
                                                std::string_view content,
                                                std::string_view document_hash);
// The same with the hash made only when a block is there to check: hashing a large document
// costs more than the rest of its save.
DocumentSignatureCheck check_document_signature(std::optional<json::Value> trust,
                                                std::string_view content,
                                                const std::function<std::string()>& document_hash);

// What signs a block: the signing identity. Its error texts end the save unchanged.
class CommandsSigner {
 public:
  virtual ~CommandsSigner() = default;
  // The identity's certificates, DER-encoded, its own first.
  virtual Result<std::vector<std::string>> chain_der() const = 0;
  // RSASSA-PKCS1-v1_5 with SHA-256, or ECDSA P-256 with SHA-256 and RFC 6979 nonces (DER).
  virtual Result<std::string> sign(std::string_view payload) const = 0;
};

// The block for `content` and the document hash of the document being saved, as its JSON
// object with "v" 4. Content without runnables is signed all the same.
Result<json::Value> make_signed_commands(const CommandsSigner& signer, std::string_view content,
                                         std::string_view document_hash);

namespace json {
template <>
struct Decoder<SignedCommands> {
  static Read<SignedCommands> read(const Node& node) { return deserialize_signed_commands(node); }
};
}  // namespace json

}  // namespace torvane
