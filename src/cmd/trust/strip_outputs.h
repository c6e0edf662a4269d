// Removes run output from a Markdown text: every fenced block whose language is "output", and
// every "#>" … "#<" section inside a block that runs inline. All other bytes stay as they are.
#pragma once

#include <string>
#include <string_view>

#include "core/command_row.h"

namespace torvane {

std::string strip_code_block_outputs(std::string_view content);

CommandRows strip_outputs_command_rows();

}  // namespace torvane
