// The page's file commands: read_file, write_file, read_file_base64, read_pdf_bytes, list_dir
// and canonical_path, each handing its work to the blocking pool.
#pragma once

#include "core/command_row.h"

namespace torvane {

class PathGate;
struct FilesState;

CommandRows file_commands_rows(PathGate& gate, FilesState& files);

}  // namespace torvane
