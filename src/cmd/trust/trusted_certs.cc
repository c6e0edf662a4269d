/*
 * Turns certificate files or text into trusted entries, and lists or removes what the trust store
 * holds. Both ways of adding decode first and then meet in add_trusted_cert, so input that doesn't
 * decode never reaches the store. Edits are callbacks handed to change_trust_store, whose result
 * goes back to the caller. The listing takes the locks itself, copies what it needs and does the
 * decoding and JSON after releasing them.
 */
#include "cmd/trust/trusted_certs.h"

#include <algorithm>
#include <mutex>

#include "cmd/trust/chain_status.h"
#include "cmd/trust/trust_state.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

// Walks by scalar, not by byte, so a multi-byte character is kept or dropped whole. "MII\r\nAB"
// comes out as "MIIAB", which joins the wrapped lines of a PEM body.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (!is_white_space(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

Result<Certificate> certificate_from_bytes(std::string_view bytes) {
  // Bytes that aren't valid UTF-8 skip the marker search, so a binary certificate that happens to
  // contain the marker text still goes to the DER decoder.
  const std::size_t begin = is_valid_utf8(bytes) ? bytes.find(kPemBegin) : std::string_view::npos;
  if (begin == std::string_view::npos) {
    auto certificate = decode_certificate_der(bytes);
    if (!certificate) return fail("That file isn't a certificate (.crt / .cer / .pem).");
    return certificate;
  }
  const std::string_view rest = bytes.substr(begin + kPemBegin.size());
  // Searched only after the start marker, so an end marker earlier in the file is not taken for
  // this block's. Once a start marker is found there is no falling back to DER.
  const std::size_t end = rest.find(kPemEnd);
  if (end == std::string_view::npos) return fail("Incomplete certificate.");
  return decode_certificate(without_white_space(rest.substr(0, end)));
}

// The key usage is looked at only for a certificate that can't issue. One limited to key
// encipherment, for example, is refused.
bool fit_to_trust(const Certificate& certificate) {
  if (certificate_can_issue(certificate)) return true;
  const std::optional<KeyUsageSet> usage = key_usage_flags(certificate);
  return !usage || usage->has(KeyUsageBit::DigitalSignature) ||
         usage->has(KeyUsageBit::NonRepudiation);
}

}  // namespace

Result<void> add_trusted_cert(TrustState& trust, const Certificate& certificate) {
  const bool can_issue = certificate_can_issue(certificate);
  if (!fit_to_trust(certificate)) {
    return fail("This certificate can neither sign nor issue certificates.");
  }
  std::string key_id = certificate_key_id(certificate);
  std::optional<std::string> common_name = name_attribute(certificate.subject(), oid::kCommonName.dotted);
  // The whole subject stands in only when there is no common name.
  std::string name = common_name ? std::move(*common_name) : name_string(certificate.subject());
  return change_trust_store(trust, [&](TrustStore& store) {
    // Erased before the push: the other way round, the new entry would match its own key id and go
    // too.
    std::erase_if(store.trusted_certs, [&](const TrustedCert& entry) { return entry.key_id == key_id; });
    store.trusted_certs.push_back(
        TrustedCert{std::move(name), key_id, certificate.text(), can_issue, unix_now_seconds()});
    return true;
  });
}

Result<Certificate> read_certificate_file(const ReadablePath& allowed) {
  auto bytes = read_checked_file(allowed);
  // Only a failed read carries the path; decoding errors are returned as they are.
  if (!bytes) return std::unexpected(bytes.error().with_context(allowed.display()));
  return certificate_from_bytes(*bytes);
}

Result<void> trust_import_cert(TrustState& trust, const ReadablePath& checked) {
  return add_trusted_cert(trust, TV_TRY(read_certificate_file(checked)));
}

Result<void> trust_add_cert(TrustState& trust, std::string_view cert_text) {
  return add_trusted_cert(trust, TV_TRY(decode_certificate(cert_text)));
}

std::string trust_overview(TrustState& trust) {
  std::size_t marks = 0;
  std::vector<TrustedCert> certs;
  {
    // Held while the copy is taken, so no change lands halfway through it. Of the marks only
    // their count is shown, so they are not copied.
    std::lock_guard write_lock(trust.write_lock);
    // Taken after write_lock; code that holds both needs this same order, or two threads could
    // each wait for the other.
    std::lock_guard lock(trust.slot.mutex);
    const TrustStore& store = load_trust_store(trust.slot);
    marks = store.trusted_digests.size();
    certs = store.trusted_certs;
  }
  struct Row {
    // Views into `certs`, which must stay unchanged until record_text has built the string.
    std::string_view name, key_id;
    std::string fingerprint;
    bool ca = false;
    std::uint64_t expires_at = 0, added_at = 0;
  };
  struct Overview {
    std::vector<Row> trusted_certs;
    std::size_t trusted_document_count = 0;
  };
  static const json::OutFields<Row> row_fields{
      .fields = {json::out_field("name", &Row::name), json::out_field("key_id", &Row::key_id),
                 json::out_field("fingerprint", &Row::fingerprint), json::out_field("ca", &Row::ca),
                 json::out_field("expires_at", &Row::expires_at), json::out_field("added_at", &Row::added_at)},
  };
  static const json::OutFields<Overview> overview_fields{
      .fields = {json::out_field("trusted_certs", &Overview::trusted_certs, row_fields),
                 json::out_field("trusted_document_count", &Overview::trusted_document_count)},
  };
  Overview overview{.trusted_document_count = marks};
  overview.trusted_certs.reserve(certs.size());
  for (const TrustedCert& entry : certs) {
    // An entry that doesn't decode still gets its row, so its key id can be seen and passed to
    // trust_remove_cert. `ca` is the answer stored when the entry was added, not worked out again
    // here.
    auto certificate = decode_certificate(entry.cert);
    overview.trusted_certs.push_back(Row{entry.name, entry.key_id,
                                         certificate ? certificate_fingerprint(*certificate) : "", entry.ca,
                                         certificate ? certificate->not_after() : 0, entry.added_at});
  }
  return json::record_text(overview, overview_fields);
}

Result<void> trust_clear_documents(TrustState& trust) {
  return change_trust_store(trust, [](TrustStore& store) {
    store.trusted_digests.clear();
    return true;
  });
}

// An unknown key id is not an error: nothing is erased, and a failure can only come from
// change_trust_store.
Result<void> trust_remove_cert(TrustState& trust, std::string_view key_id) {
  return change_trust_store(trust, [&](TrustStore& store) {
    std::erase_if(store.trusted_certs, [&](const TrustedCert& entry) { return entry.key_id == key_id; });
    return true;  // saved even when no entry matched
  });
}

}  // namespace torvane
