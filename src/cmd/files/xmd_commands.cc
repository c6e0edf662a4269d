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

Result<XmdSaveRequest> read_save_request(Args& args) {
  XmdSaveRequest request;
  auto title = args.get<std::string>("title");
  if (!title) return std::unexpected(title.error());
  request.title = std::move(*title);
  auto content = args.get<std::string>("content");
  if (!content) return std::unexpected(content.error());
  request.content = std::move(*content);
  auto threads = args.get<std::vector<json::Value>>("threads");
  if (!threads) return std::unexpected(threads.error());
  request.threads = std::move(*threads);
  auto highlights = args.get<std::vector<json::Value>>("highlights");
  if (!highlights) return std::unexpected(highlights.error());
  request.highlights = std::move(*highlights);
  auto images = args.get<std::map<std::string, std::string>>("images");
  if (!images) return std::unexpected(images.error());
  request.images = std::move(*images);
  auto trust = args.get_optional<json::Value>("trust");
  if (!trust) return std::unexpected(trust.error());
  request.trust = std::move(*trust);
  auto history = args.get_optional<std::vector<json::Value>>("history");
  if (!history) return std::unexpected(history.error());
  if (*history) request.history = std::move(**history);
  auto sign = args.get_optional<bool>("sign");
  if (!sign) return std::unexpected(sign.error());
  request.sign = sign->value_or(false) ? SignDocument::Yes : SignDocument::No;
  return request;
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
    auto signer = signer_source();
    if (!signer) return std::unexpected(signer.error());
    auto made = make_signed_commands(**signer, request.content, hash);
    if (!made) return std::unexpected(made.error());
    // The last step that can fail: after the mark is recorded nothing else does.
    TV_TRY_VOID(trust_record_body(request.content, std::nullopt));
    block = std::move(*made);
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
  CommandRows rows;
  rows.push_back(CommandRow{"serialize_xmd", CommandMode::Task, [](Core&, Args& args) -> Result<Reply> {
    auto request = read_save_request(args);
    if (!request) return std::unexpected(request.error());
    auto saved = serialize_xmd(*request, require_identity_signer);
    if (!saved) return std::unexpected(saved.error());
    return Reply::json_text(xmd_saved_json(*saved));
  }});
  rows.push_back(CommandRow{"deserialize_xmd", CommandMode::UiThread, [](Core&, Args& args) -> Result<Reply> {
    auto raw = args.get<std::string>("raw");
    if (!raw) return std::unexpected(raw.error());
    auto document = parse_xmd(*raw);
    if (!document) return std::unexpected(document.error());
    return Reply::json_text(xmd_document_json(*document));
  }});
  return rows;
}

}  // namespace torvane
