// Recording content as reviewed on this device: the device trust mark of its runnables digest
// (documents) or file digest (files) goes into the trust store, so that exact content may run
// here without another review.
#pragma once

#include <optional>
#include <string_view>

#include "util/error.h"

namespace torvane {

struct TrustState;

inline constexpr std::string_view kCommandsChangedText =
    "The commands changed while you were reviewing them. Review them again.";

// With `expected_digest` given, the content's runnables digest must equal it, else
// kCommandsChangedText. Content without commands or scripts, or whose mark is already there,
// changes nothing; otherwise the mark is added to `trust` and trust.json saved under its write
// lock.
// Errors: the save's text.
Result<void> trust_record_body(TrustState& trust, std::string_view content,
                               std::optional<std::string_view> expected_digest);

// The same for a whole file, keyed by its file digest (CR LF counts as LF). A blank file is
// recorded like any other.
Result<void> trust_record_file(TrustState& trust, std::string_view content,
                               std::string_view expected_digest);

}  // namespace torvane
