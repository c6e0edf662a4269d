// The page's commands of the trust settings and of the review before a run: reports, reviews,
// one-time grants, trusted certificates and the status of one signature block.
#pragma once

#include "core/command_row.h"

namespace torvane {

CommandRows trust_commands_rows();

}  // namespace torvane
