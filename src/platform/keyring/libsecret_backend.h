// The credential store backend over the Secret Service (libsecret): one item per service and
// account, found by the attributes "service" and "account" alone, so entries are shared with
// `secret-tool lookup service torvane account ...`.
#pragma once

#include <memory>

#include "platform/keyring/credential_store.h"

namespace torvane {

std::shared_ptr<CredentialBackend> make_libsecret_backend();

}  // namespace torvane
