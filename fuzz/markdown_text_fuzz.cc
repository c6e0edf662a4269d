// Document text the preview renders, the output stripper rewrites and the run gate reads: UTF-8
// text renders to UTF-8 (the page's text always is; other bytes pass through the renderer as
// they are), stripping only removes bytes, never adds or reorders them, and no runnable command
// holds a line break.
#include <string>

#include "cmd/trust/runnables.h"
#include "cmd/trust/strip_outputs.h"
#include "fuzz/fuzz_target.h"
#include "lib/markdown/render.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_bytes(data, size);
  const auto html = torvane::render_markdown(text);
  if (torvane::is_valid_utf8(text)) FUZZ_ASSERT(torvane::is_valid_utf8(html.view()));

  const std::string stripped = torvane::strip_code_block_outputs(text);
  std::size_t at = 0;
  for (char c : stripped) {
    while (at < text.size() && text[at] != c) ++at;
    FUZZ_ASSERT(at < text.size());
    ++at;
  }

  for (const std::string& command : torvane::extract_runnables(text).commands) {
    FUZZ_ASSERT(command.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
