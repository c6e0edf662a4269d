// The certificates the user trusts on this device: adding one from a file or from a signature's
// signer, listing them with the count of reviewed contents, removing one, and forgetting every
// review, all in the application's TrustState. Each change holds the state's write lock from
// its snapshot to its save, so concurrent changes never lose each other's work.
#pragma once

#include <string>
#include <string_view>

#include "lib/access/checked_path.h"
#include "lib/x509/certificate.h"
#include "util/error.h"

namespace torvane {

class Shell;
struct TrustState;

// Fit to be trusted when it can issue, has no key usage restriction, or may sign
// (digitalSignature or contentCommitment). An earlier entry with the same key id is replaced
// and the new one goes to the end. Errors: "This certificate can neither sign nor issue
// certificates.", or the save's text.
Result<void> add_trusted_cert(TrustState& trust, const Certificate& certificate);

// The certificate in a file: the first PEM "CERTIFICATE" block when the file is UTF-8 text
// holding its start marker, else the whole file as DER, from the path the gate checked.
Result<Certificate> read_certificate_file(const ReadablePath& checked);

Result<void> trust_import_cert(TrustState& trust, const ReadablePath& checked);
Result<void> trust_add_cert(TrustState& trust, std::string_view cert_text);

// {"trusted_certs":[{name, key_id, fingerprint, ca, expires_at, added_at}...],
//  "trusted_document_count":N}; an entry whose certificate does not decode shows fingerprint ""
// and expires_at 0.
std::string trust_overview(TrustState& trust);

// Forgets every review; certificates and the install key stay.
Result<void> trust_clear_documents(TrustState& trust);
// Removes every entry whose key id equals `key_id` exactly; saves even when none did.
Result<void> trust_remove_cert(TrustState& trust, std::string_view key_id);

}  // namespace torvane
