// Bodies of POST /etapi/notes/{id}/patch applied to a note: the bytes before the first NUL are
// the note's content, the rest the JSON list of operations (unified diffs included). Every
// accepted list applies or is refused without a fault, an empty list changes nothing, and a
// split of the note gives back its bytes and counts the lines the read routes count.
#include "cmd/etapi/notes_read/text_views.h"
#include "cmd/etapi/patch/line_patch.h"
#include "fuzz/fuzz_target.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane::etapi;
  const std::string_view input = fuzz_bytes(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view content = input.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? std::string_view("[]") : input.substr(cut + 1);
  const auto lines = split_note_lines(content);
  FUZZ_ASSERT(lines.size() == count_lines(content));
  FUZZ_ASSERT(note_text(lines) == content);
  auto node = torvane::json::read_node(body);
  if (!node) return 0;
  auto operations = read_patch_ops(*node);
  if (!operations) return 0;
  const bool none = operations->empty();
  auto patched = apply_patch_ops(std::string(content), std::move(*operations));
  if (none) FUZZ_ASSERT(patched && *patched == content);
  return 0;
}
