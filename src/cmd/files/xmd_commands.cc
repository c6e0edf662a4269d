#include "cmd/files/xmd_commands.h"

#include "cmd/identity/identity_signer.h"
#include "cmd/trust/trust_record.h"
#include "core/reply_string.h"
#include "util/json_write.h"

namespace torvane {

namespace {

void append_array(std::string& out, const std::vector<json::Value>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += json::write_compact(items[i]);
  }
  out += ']';
}

void append_optional(std::string& out, const std::optional<json::Value>& value) {
  out += value ? json::write_compact(*value) : std::string("null");
}

json::Read<SignDocument> read_sign(const json::Node& node) {
  return TV_TRY(json::Decoder<bool>::read(node)) ? SignDocument::Yes : SignDocument::No;
}

// The request as the page sends it; `history` and `sign` may be left out.
struct SaveArgs : XmdSaveRequest {
  static auto fields() {
    using R = XmdSaveRequest;
    return std::tuple{arg("title", &R::title), arg("content", &R::content), arg("threads", &R::threads),
                      arg("highlights", &R::highlights), arg("images", &R::images), arg("trust", &R::trust),
                      arg_or_default("history", &R::history, &json::Decoder<std::vector<json::Value>>::read),
                      arg_or_default("sign", &R::sign, read_sign)};
  }
};

struct RawArgs {
  std::string raw;
  static auto fields() { return std::tuple{arg("raw", &RawArgs::raw)}; }
};

Result<JsonText> serialize_command(Core&, const SaveArgs& args) {
  return JsonText{TV_TRY(serialize_xmd_json(args, require_identity_signer))};
}

Result<JsonText> deserialize_command(Core&, const RawArgs& args) {
  return JsonText{xmd_document_json(TV_TRY(parse_xmd(args.raw)))};
}

}  // namespace

namespace {

// The signature block the text carries. An incoming block survives only while it belongs to
// exactly this document (a stale one is dropped without a word); signing makes a new one.
Result<std::optional<json::Value>> xmd_block(const XmdSaveRequest& request, const SignerSource& signer_source) {
  const std::string hash = document_hash(request.title, request.content, request.threads,
                                         request.highlights, request.images, request.history);
  if (request.sign == SignDocument::No) {
    return check_document_signature(request.trust, request.content, hash).trust;
  }
  auto signer = TV_TRY(signer_source());
  auto made = TV_TRY(make_signed_commands(*signer, request.content, hash));
  // The last step that can fail: after the mark is recorded nothing else does.
  TV_TRY(trust_record_body(request.content, std::nullopt));
  return std::optional<json::Value>(std::move(made));
}

std::string xmd_head(const XmdSaveRequest& request, const std::optional<json::Value>& block) {
  return write_xmd_head(request.title, request.threads, request.highlights, request.images, block,
                        request.history, created_at_now());
}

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

Result<XmdSaved> serialize_xmd(const XmdSaveRequest& request, const SignerSource& signer_source) {
  auto block = TV_TRY(xmd_block(request, signer_source));
  const std::string head = xmd_head(request, block);
  XmdSaved saved;
  saved.data.reserve(head.size() + request.content.size());
  saved.data += head;
  saved.data += request.content;
  saved.trust = std::move(block);
  return saved;
}

Result<std::string> serialize_xmd_json(const XmdSaveRequest& request, const SignerSource& signer_source) {
  const auto block = TV_TRY(xmd_block(request, signer_source));
  const std::string head = xmd_head(request, block);
  std::string out;
  // The text and room for its escapes; only the bytes written are ever touched.
  out.reserve(head.size() + request.content.size() + request.content.size() / 8 + 64);
  append_saved_json(out, head, request.content, block);
  return out;
}

std::string xmd_document_json(const XmdDocument& document) {
  std::string out = "{\"title\":";
  json::append_json_string(out, document.title);
  out += ",\"content\":";
  json::append_json_string(out, document.content);
  out += ",\"threads\":";
  append_array(out, document.threads);
  out += ",\"highlights\":";
  append_array(out, document.highlights);
  out += ",\"images\":{";
  bool first = true;
  for (const auto& [name, image] : document.images) {
    if (!first) out += ',';
    first = false;
    json::append_json_string(out, name);
    out += ':';
    json::append_json_string(out, image);
  }
  out += "},\"trust\":";
  append_optional(out, document.trust);
  out += ",\"history\":";
  append_array(out, document.history);
  out += ",\"trust_problem\":";
  if (document.trust_problem) {
    json::append_json_string(out, *document.trust_problem);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

CommandRows xmd_commands_rows() {
  return {
      command<SaveArgs>("serialize_xmd", CommandMode::Task, serialize_command),
      command<RawArgs>("deserialize_xmd", CommandMode::UiThread, deserialize_command),
  };
}

}  // namespace torvane
