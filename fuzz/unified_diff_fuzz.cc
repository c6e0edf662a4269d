// Unified diffs applied to a note by the "diff" operation of POST /etapi/notes/{id}/patch: the
// bytes before the first NUL are the note, the rest the diff. A diff applies only with its
// hunks in the order of their lines; one that applies leaves every line outside its hunks as
// it was, byte for byte; and its exact reverse (the lines it put in taken out, the lines it took
// out put back as the note had them) restores the note.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/etapi/notes_read/text_views.h"
#include "cmd/etapi/patch/line_patch.h"
#include "fuzz/fuzz_target.h"

namespace {

using torvane::etapi::LineBreak;
using torvane::etapi::NoteLine;

// Lines [old_begin, old_end) of the note became lines [new_begin, new_end) of the result.
struct Region {
  std::size_t old_begin, old_end, new_begin, new_end;
};

void append_diff_line(std::string& out, char mark, const NoteLine& line) {
  out += mark;
  out += torvane::etapi::note_text({line});
  if (line.end == LineBreak::None) out += "\n\\ No newline at end of file\n";
}

// "start,count" of one side: the first line, or with no lines the line they follow.
std::string header_side(std::size_t begin, std::size_t end) {
  return std::to_string(end > begin ? begin + 1 : begin) + "," + std::to_string(end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane::etapi;
  const std::string_view input = fuzz_bytes(data, size);
  const std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string content(input.substr(0, cut));
  const std::string patch(input.substr(cut + 1));
  auto applied = apply_patch_ops(content, {PatchOp{PatchOp::Diff{patch}}});
  auto hunks = read_unified_diff(patch);
  if (!hunks) {
    FUZZ_ASSERT(!applied);
    return 0;
  }
  // An added line of no bytes (an empty one marked as without a break), which no diff tool
  // writes, is no line: the hunks' counts then say more lines than the result holds.
  for (const DiffHunk& hunk : *hunks) {
    for (const HunkLine& line : hunk.hunk_lines) {
      if (line.kind == HunkLine::Added && line.line == NoteLine{}) return 0;
    }
  }
  const std::vector<NoteLine> before = split_note_lines(content);
  // Where each hunk lands: its header's line among the note's, moved by the hunks before it.
  std::vector<Region> regions;
  std::size_t done = 0;
  std::int64_t offset = 0;
  bool in_order = true;
  for (const DiffHunk& hunk : *hunks) {
    std::uint64_t base = hunk.old_count == 0 ? hunk.old_start : (hunk.old_start == 0 ? 0 : hunk.old_start - 1);
    base = std::min<std::uint64_t>(base, before.size());
    in_order = in_order && base >= done;
    done = base + hunk.old_count;
    const auto new_begin = static_cast<std::size_t>(static_cast<std::int64_t>(base) + offset);
    regions.push_back({base, base + hunk.old_count, new_begin, new_begin + hunk.new_count});
    offset += static_cast<std::int64_t>(hunk.new_count) - static_cast<std::int64_t>(hunk.old_count);
  }
  if (!in_order) FUZZ_ASSERT(!applied && applied.error().message == "the hunks are out of order");
  if (!applied) return 0;
  const std::vector<NoteLine> after = split_note_lines(*applied);
  FUZZ_ASSERT(after.size() == count_lines(*applied));
  FUZZ_ASSERT(static_cast<std::int64_t>(after.size()) == static_cast<std::int64_t>(before.size()) + offset);

  // The one line outside the hunks that may change: the note's last line, without a break,
  // gains one when lines are added after it. Regions that then touch become one.
  std::vector<Region> merged;
  for (Region region : regions) {
    const auto touches = [&] { return !merged.empty() && region.old_begin <= merged.back().old_end; };
    if (!touches() && region.old_begin > 0 && before[region.old_begin - 1] != after[region.new_begin - 1]) {
      FUZZ_ASSERT(region.old_begin == before.size() && before.back().end == LineBreak::None);
      // By its bytes: a lone CR at its end and the new LF read as a CR LF.
      FUZZ_ASSERT(note_text({before.back()}) + "\n" == note_text({after[region.new_begin - 1]}));
      --region.old_begin;
      --region.new_begin;
    }
    if (touches()) {
      merged.back().old_end = region.old_end;
      merged.back().new_end = region.new_end;
    } else {
      merged.push_back(region);
    }
  }
  // Every other line is the note's, byte for byte.
  std::size_t old_at = 0, new_at = 0;
  for (std::size_t i = 0; i <= merged.size(); ++i) {
    const std::size_t old_stop = i < merged.size() ? merged[i].old_begin : before.size();
    FUZZ_ASSERT(old_stop - old_at == (i < merged.size() ? merged[i].new_begin : after.size()) - new_at);
    FUZZ_ASSERT(std::equal(before.begin() + static_cast<std::ptrdiff_t>(old_at), before.begin() + static_cast<std::ptrdiff_t>(old_stop),
                           after.begin() + static_cast<std::ptrdiff_t>(new_at)));
    if (i == merged.size()) break;
    old_at = merged[i].old_end;
    new_at = merged[i].new_end;
  }

  std::string reverse = "--- after\n+++ before\n";
  for (const Region& region : merged) {
    if (region.old_begin == region.old_end && region.new_begin == region.new_end) continue;
    reverse += "@@ -" + header_side(region.new_begin, region.new_end) + " +" + header_side(region.old_begin, region.old_end) + " @@\n";
    for (std::size_t i = region.new_begin; i < region.new_end; ++i) append_diff_line(reverse, '-', after[i]);
    for (std::size_t i = region.old_begin; i < region.old_end; ++i) append_diff_line(reverse, '+', before[i]);
  }
  auto restored = apply_patch_ops(*applied, {PatchOp{PatchOp::Diff{reverse}}});
  FUZZ_ASSERT(restored.has_value());
  FUZZ_ASSERT(*restored == content);
  return 0;
}
