/*
 * Turns a signing identity into the description shown to the user and writes it as JSON. The first
 * certificate of the chain supplies the details, and the second, if there is one, may supply the
 * issuer's name.
 */
#include "cmd/identity/identity_info.h"

#include "util/base64.h"
#include "util/json_write.h"

namespace torvane {

std::string certificate_pem(std::string_view der) {
  const std::string text = base64_encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // append stops at the end of the text, so the last line may be shorter: 100 characters give
  // lines of 64 and 36.
  for (std::size_t at = 0; at < text.size(); at += 64) {
    out.append(text, at, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

IdentityInfo identity_info_value(const SigningIdentity& identity) {
  // The chain must not be empty, as front() on an empty vector is undefined.
  const Certificate& own = identity.chain.front();
  IdentityInfo info;
  info.name = name_attribute(own.subject(), oid::kCommonName.dotted).value_or("Unnamed");
  info.organisation = name_attribute(own.subject(), oid::kOrganizationName.dotted);
  info.email = name_attribute(own.subject(), oid::kEmailAddress.dotted);
  info.fingerprint = certificate_fingerprint(own);
  // Equal encoded names mean a self-issued certificate, reported as having no issuer.
  if (own.issuer().der == own.subject().der) {
    info.issuer = std::nullopt;
  } else if (identity.chain.size() >= 2) {
    if (auto cn = name_attribute(identity.chain[1].subject(), oid::kCommonName.dotted)) {
      info.issuer = std::move(*cn);
    }
  }
  // Reached when the chain holds no second certificate or that one lacks a common name; the full
  // issuer name is used instead.
  if (own.issuer().der != own.subject().der && !info.issuer) info.issuer = name_string(own.issuer());
  info.key_type = identity.signing_key.kind() == SigningKeyKind::Rsa ? "RSA" : "ECDSA P-256";
  info.expires_at = own.not_after();
  info.cert_pem = certificate_pem(own.der());
  info.cert = own.text();
  return info;
}

std::string serialize_identity_info(const IdentityInfo& info) {
  // Absent values become JSON null, so each key is present in every reply.
  auto optional = [](const std::optional<std::string>& text) {
    return text ? json::OrderedValue(*text) : json::OrderedValue(nullptr);
  };
  json::OrderedValue value = json::OrderedValue::object();
  value["name"] = info.name;
  value["organisation"] = optional(info.organisation);
  value["email"] = optional(info.email);
  value["fingerprint"] = info.fingerprint;
  value["issuer"] = optional(info.issuer);
  value["key_type"] = info.key_type;
  value["expires_at"] = info.expires_at;
  value["cert_pem"] = info.cert_pem;
  value["cert"] = info.cert;
  return json::write_compact(value);
}

}  // namespace torvane
