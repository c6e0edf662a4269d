// Tab files as the agent interface reads them, unknown keys kept.
#include "cmd/notes/note_file.h"
#include "fuzz/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      fuzz_bytes(data, size), [](std::string_view text) { return torvane::parse_note_file(text); },
      [](const auto& record) { return torvane::note_file_text(record); });
  return 0;
}
