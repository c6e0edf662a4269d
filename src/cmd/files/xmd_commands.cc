/*
 * Turns a save request into xmd text plus its signature block, and a text read back into a JSON
 * reply. On a save the lists and images are first written as JSON parts; the block is settled from
 * the title, the content and those parts, and the head is then built from the same parts. The
 * content follows the head unchanged, either in a plain string or escaped into a reply. A signing
 * save also updates the shared trust state, after the new block has been made.
 */
#include "cmd/files/xmd_commands.h"

#include "cmd/identity/identity_signer.h"
#include "cmd/trust/trust_record.h"
#include "core/reply_string.h"
#include "util/json_append.h"

namespace torvane {

namespace {

// None becomes the JSON word null, so the key written before it still has a value.
void append_optional(std::string& out, const std::optional<json::Value>& value) {
  out += value ? json::write_compact(*value) : std::string("null");
}


struct RawArgs {
  std::string raw;
  static auto fields() { return std::tuple{arg("raw", &RawArgs::raw)}; }
};

// The signer is passed as a callable, so the identity is asked for one only when the save signs.
Result<JsonText> serialize_command(TrustState& trust, IdentityState& identity, const XmdSaveArgs& args) {
  return JsonText{TV_TRY(serialize_xmd_json(trust, args, [&identity] { return require_identity_signer(identity); }))};
}

Result<JsonText> deserialize_command(Core&, const RawArgs& args) {
  return JsonText{xmd_document_json(TV_TRY(parse_xmd(args.raw)))};
}

}  // namespace

namespace {

// The signature block the text carries. An incoming block survives only while it belongs to
// exactly this document (a stale one is dropped without a word); signing makes a new one.
Result<std::optional<json::Value>> xmd_block(TrustState& trust, const XmdSaveRequest& request,
                                             const DocumentJson& parts, const SignerSource& signer_source) {
  if (request.sign == SignDocument::No) {
    // The hash is also a callable here, so its cost falls due only if the check asks for it.
    return check_document_signature(request.trust, request.content,
                                    [&] { return document_hash(request.title, request.content, parts); })
        .trust;
  }
  // `created_at` is not among the hash inputs, so the head can be stamped after signing without
  // changing what the block covers.
  const std::string hash = document_hash(request.title, request.content, parts);
  auto signer = TV_TRY(signer_source());
  auto made = TV_TRY(make_signed_commands(*signer, request.content, hash));
  // The last step that can fail: after the mark is recorded nothing else does.
  TV_TRY(trust_record_body(trust, request.content, std::nullopt));
  return std::optional<json::Value>(std::move(made));
}

// The head of the text and its block; the parts are written once, for the hash and the text.
struct XmdHead {
  std::string text;
  std::optional<json::Value> trust;
};

Result<XmdHead> xmd_head(TrustState& trust, const XmdSaveRequest& request, const SignerSource& signer_source) {
  const DocumentJson parts = document_json(request.threads, request.highlights, request.images, request.history);
  // The block has to come first because the head contains it; a failure here returns before any
  // text is built.
  auto block = TV_TRY(xmd_block(trust, request, parts, signer_source));
  std::string text = write_xmd_head(request.title, parts, block, created_at_now());
  return XmdHead{std::move(text), std::move(block)};
}

// Head and content are added in turn to one JSON string, which must be closed before the next key
// is appended.
void append_saved_json(std::string& out, std::string_view head, std::string_view content,
                       const std::optional<json::Value>& trust) {
  out += "{\"data\":";
  ReplyString data(out);
  data.add(head);
  data.add(content);
  data.close();
  out += ",\"trust\":";
  append_optional(out, trust);
  out += '}';
}

}  // namespace

Result<XmdSaved> serialize_xmd(TrustState& trust, const XmdSaveRequest& request, const SignerSource& signer_source) {
  auto head = TV_TRY(xmd_head(trust, request, signer_source));
  XmdSaved saved;
  // Reserves the exact final length, so neither append has to reallocate.
  saved.data.reserve(head.text.size() + request.content.size());
  saved.data += head.text;
  saved.data += request.content;
  saved.trust = std::move(head.trust);
  return saved;
}

json::Read<SignDocument> read_sign_document(const json::Node& node) {
  return TV_TRY(json::Decoder<bool>::read(node)) ? SignDocument::Yes : SignDocument::No;
}

Result<std::string> serialize_xmd_json(TrustState& trust, const XmdSaveRequest& request,
                                       const SignerSource& signer_source) {
  const auto head = TV_TRY(xmd_head(trust, request, signer_source));
  std::string out;
  // The text and room for its escapes; only the bytes written are ever touched.
  const std::size_t size = head.text.size() + request.content.size();
  // For 8,000 bytes this reserves 8,000 + 1,000 + 64 = 9,064. It is only an estimate: a text with
  // more escapes makes the string grow.
  out.reserve(size + size / 8 + 64);
  append_saved_json(out, head.text, request.content, head.trust);
  return out;
}

std::string xmd_document_json(const XmdDocument& document) {
  static const json::OutFields<XmdDocument> fields{
      .fields = {json::out_field("title", &XmdDocument::title), json::out_field("content", &XmdDocument::content),
                 json::out_field("threads", &XmdDocument::threads),
                 json::out_field("highlights", &XmdDocument::highlights),
                 json::out_field("images", &XmdDocument::images), json::out_field("trust", &XmdDocument::trust),
                 json::out_field("history", &XmdDocument::history),
                 json::out_field("trust_problem", &XmdDocument::trust_problem)},
  };
  return json::record_text(document, fields);
}

// The save handler captures both states by reference, so they must outlive the returned rows.
CommandRows xmd_commands_rows(TrustState& trust, IdentityState& identity) {
  return {
      command<XmdSaveArgs>("serialize_xmd", CommandMode::Task,
                        [&trust, &identity](Core&, const XmdSaveArgs& args) { return serialize_command(trust, identity, args); }),
      command<RawArgs>("deserialize_xmd", CommandMode::UiThread, deserialize_command),
  };
}

}  // namespace torvane
