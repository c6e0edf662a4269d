// The page's commands of the trust settings and of the review before a run: reviews, one-time
// grants and trusted certificates. The two questions that count the device's own certificate
// (trust_check, signature_status) are the identity's rows, which supply it.
#pragma once

#include "core/command_row.h"

namespace torvane {

class PathGate;
struct TrustState;

// The rows keep their reviews, grants and certificates in `trust`.
CommandRows trust_commands_rows(PathGate& gate, TrustState& trust);

}  // namespace torvane
