/*
 * Turns an output stream into its fixed lower-case name.
 */
#include "lib/run/run_outcome.h"

namespace torvane {

std::string_view output_stream_name(OutputStream stream) {
  return stream == OutputStream::Stdout ? "stdout" : "stderr";
}

}  // namespace torvane
