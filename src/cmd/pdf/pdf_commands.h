// The page's PDF commands: print_pages and save_pdf (set-up checks only: printing and saving
// go through the system's PDF printer), postprocess_pdf, which signs an existing PDF, and
// pdf_signatures, which checks the signatures of one.
#pragma once

#include <string_view>

#include "cmd/pdf/pdf_records.h"
#include "core/command_row.h"
#include "lib/access/path_grants.h"
#include "platform/shell/shell.h"

namespace torvane {

struct TrustState;

inline constexpr std::string_view kSavePdfUnavailableText =
    "Save as PDF isn't available on this system yet \u2014 use Print and the system's PDF option.";

Result<bool> print_pages(const PrintSetup& setup);
struct IdentityState;

Result<void> save_pdf(PathGate& gate, IdentityState& identity, Shell& shell, const PrintSetup& setup,
                      const PdfOptions& pdf);
// Signs the file and writes it over the source or to `output_path`; answers the path written,
// as the caller gave it.
Result<std::string> postprocess_pdf(PathGate& gate, IdentityState& identity, Shell& shell,
                                    const PdfPostProcessOptions& options);

// The signature check judges signers against `trust`'s certificates and the own one of
// `identity`.
CommandRows pdf_commands_rows(PathGate& gate, TrustState& trust, IdentityState& identity);

}  // namespace torvane
