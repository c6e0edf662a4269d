// The document conversion commands: serialize_xmd builds a document's xmd text and decides its
// signature block (the incoming one while it still belongs to exactly this document, or a new
// one when signing is asked for); deserialize_xmd reads a text back. Neither touches a file
// except trust.json, which signing updates.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/files/xmd.h"
#include "cmd/trust/signed_commands.h"
#include "core/command_row.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane {

struct TrustState;

enum class SignDocument { No, Yes };

// The lists are only written back out (and hashed), so they stay trees: a large document's
// threads cost no allocation per value.
struct XmdSaveRequest {
  std::string title;
  std::string content;
  json::ValueList threads;
  json::ValueList highlights;
  std::map<std::string, std::string> images;
  std::optional<json::Value> trust;  // the block to carry over while it still counts
  json::ValueList history;           // empty is the same as none
  SignDocument sign = SignDocument::No;
};

json::Read<SignDocument> read_sign_document(const json::Node& node);

// The request as the page sends it; `history` and `sign` may be left out.
struct XmdSaveArgs : XmdSaveRequest {
  static auto fields() {
    using R = XmdSaveRequest;
    return std::tuple{arg("title", &R::title), arg("content", &R::content), arg("threads", &R::threads),
                      arg("highlights", &R::highlights), arg("images", &R::images), arg("trust", &R::trust),
                      arg_or_default("history", &R::history, &json::Decoder<json::ValueList>::read),
                      arg_or_default("sign", &R::sign, read_sign_document)};
  }
};

struct XmdSaved {
  std::string data;                  // the xmd text
  std::optional<json::Value> trust;  // the block written into it
};

// Where a new block's signer comes from; the command asks the signing identity.
using SignerSource = std::function<Result<std::unique_ptr<CommandsSigner>>()>;

// A signed save records the content as reviewed in `trust`. Errors (signing only):
// kNoIdentityText, the signer's text, or the trust store save's text. A failed call records
// nothing.
Result<XmdSaved> serialize_xmd(TrustState& trust, const XmdSaveRequest& request, const SignerSource& signer_source);

// The same save answered as its reply {"data","trust"}, the content escaped straight into it
// so that the text is written once.
Result<std::string> serialize_xmd_json(TrustState& trust, const XmdSaveRequest& request,
                                       const SignerSource& signer_source);

// The reply of deserialize_xmd: the document's eight keys in their fixed order.
std::string xmd_document_json(const XmdDocument& document);

struct IdentityState;

// serialize_xmd (a task, signing with the identity's key) and deserialize_xmd (on the UI thread).
CommandRows xmd_commands_rows(TrustState& trust, IdentityState& identity);

}  // namespace torvane
