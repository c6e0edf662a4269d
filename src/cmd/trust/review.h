// The user's review of runnable content: the report on a file whose code is to run, and the
// one-time grants that allow a single run of what the user was just shown. Each grant is bound
// to the digest of the report the user saw, so it never covers content that changed since.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/trust/run_gate.h"
#include "cmd/trust/trust_status.h"
#include "util/error.h"

namespace torvane {

inline constexpr std::string_view kFileNotTrustedReason =
    "You haven't trusted this file, as it is now, on this device.";

// A whole file is one script in `language` (copied unchanged); CR LF reads as LF. A blank file
// has no commands; otherwise the device mark of its file digest decides. Never a signature.
RunnablesTrust trust_check_file(TrustState& trust, std::string_view content, std::string_view language);

// A grant token, kept in `trust`, for one run of `cmd` (with `script`, a script in that language) that must be
// one of the document's runnables, whose digest must still be `expected_digest`. The refusals
// of the gate come first, then kCommandsChangedText.
Result<std::string> trust_allow_once(TrustState& trust, std::string_view content,
                                     std::string_view expected_digest, std::string_view cmd,
                                     const std::optional<std::string>& script,
                                     const GateClock& clock = {});

// The same for code from a file: always a script, checked against the file's lines and digest.
Result<std::string> trust_allow_once_file(TrustState& trust, std::string_view content,
                                          std::string_view expected_digest, std::string_view cmd,
                                          const std::string& script, const GateClock& clock = {});

}  // namespace torvane
