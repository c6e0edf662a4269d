// PVX bodies of PUT /etapi/notes/{id}/pvx: a note read from any body, written back and read
// again, keeps its content byte for byte, its title (a one-line title) and its record counts;
// an escaped field reads back as it was.
#include "cmd/etapi/pvx/pvx.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane::etapi;
  const std::string_view body = fuzz_bytes(data, size);
  const std::string field(body);
  FUZZ_ASSERT(pvx_unescape(escape_pvx_field(field)) == field);
  auto document = parse_pvx(body);
  if (!document) return 0;
  torvane::NoteView note{document->title, document->content, document->threads, document->highlights,
                         std::nullopt, std::nullopt, document->images};
  auto again = parse_pvx(render_pvx(note));
  FUZZ_ASSERT(again);
  FUZZ_ASSERT(again->content == document->content);
  if (document->title.find('\r') == std::string::npos) FUZZ_ASSERT(again->title == document->title);
  FUZZ_ASSERT(again->threads.size() == document->threads.size());
  FUZZ_ASSERT(again->highlights.size() == document->highlights.size());
  return 0;
}
