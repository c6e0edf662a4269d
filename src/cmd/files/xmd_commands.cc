#include "cmd/files/xmd_commands.h"

#include "cmd/identity/identity_signer.h"
#include "cmd/trust/trust_record.h"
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
  return JsonText{xmd_saved_json(TV_TRY(serialize_xmd(args, require_identity_signer)))};
}

Result<JsonText> deserialize_command(Core&, const RawArgs& args) {
  return JsonText{xmd_document_json(TV_TRY(parse_xmd(args.raw)))};
}

}  // namespace

Result<XmdSaved> serialize_xmd(const XmdSaveRequest& request, const SignerSource& signer_source) {
  const std::string hash = document_hash(request.title, request.content, request.threads,
                                         request.highlights, request.images, request.history);
  std::optional<json::Value> block;
  if (request.sign == SignDocument::No) {
    // An incoming block survives only while it belongs to exactly this document; a stale one
    // is dropped without a word.
    block = check_document_signature(request.trust, request.content, hash).trust;
  } else {
    auto signer = TV_TRY(signer_source());
    auto made = TV_TRY(make_signed_commands(*signer, request.content, hash));
    // The last step that can fail: after the mark is recorded nothing else does.
    TV_TRY(trust_record_body(request.content, std::nullopt));
    block = std::move(made);
  }
  XmdSaved saved;
  saved.data = write_xmd(request.title, request.content, request.threads, request.highlights,
                         request.images, block, request.history);
  saved.trust = std::move(block);
  return saved;
}

std::string xmd_saved_json(const XmdSaved& saved) {
  std::string out = "{\"data\":";
  json::append_json_string(out, saved.data);
  out += ",\"trust\":";
  append_optional(out, saved.trust);
  out += '}';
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
